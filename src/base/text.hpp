// Small text helpers shared by every subsystem.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelmora {

// White space as the kernel and firmware use it: space, tab, newline, CR, VT, FF.
bool isSpace(char c);
std::string_view trimView(std::string_view s);
std::string trim(std::string_view s);
std::string toLower(std::string_view s);
bool equalFold(std::string_view a, std::string_view b);  // ASCII case-insensitive
std::vector<std::string> split(std::string_view s, char sep);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);

// printf into a std::string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The shortest decimal text that reads back as the same double, in the style of "%g"
// without a precision: 6, 1.5, 0.001, 1e+21.
std::string shortestG(double v);

// Go-style %q: a double-quoted string with backslash escapes.
std::string quote(std::string_view s);

}  // namespace pelmora
