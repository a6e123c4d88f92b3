// Small text helpers shared by every subsystem.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora {

// White space as the kernel and firmware use it: space, tab, newline, CR, VT, FF.
bool isSpace(char c);
std::string_view trimView(std::string_view s);
std::string trim(std::string_view s);
std::string toLower(std::string_view s);
// The whole of s as an unsigned number in the given base (no sign, no space, no "0x");
// none when anything else is there or the value does not fit.
std::optional<unsigned long long> parseUint(std::string_view s, int base = 10);
bool equalFold(std::string_view a, std::string_view b);  // ASCII case-insensitive
std::vector<std::string> split(std::string_view s, char sep);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);

// printf into a std::string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// A count with a comma between each group of three digits: 1,200.
std::string grouped(int64_t n);

// The shortest decimal text that reads back as the same double, in the style of "%g"
// without a precision: 6, 1.5, 0.001, 1e+21.
std::string shortestG(double v);

// Go-style %q: a double-quoted string with backslash escapes.
std::string quote(std::string_view s);

// Appends byte b as two hexadecimal digits, lower case unless upper.
void appendHexByte(std::string& out, unsigned char b, bool upper = false);
// The bytes p[0..n) as lower-case hexadecimal, two digits a byte.
std::string hexString(const unsigned char* p, std::size_t n);
// The value of one hexadecimal digit, or -1 when c is not one.
int hexValue(char c);
// Undoes percent-encoding; a '%' not followed by two hexadecimal digits stays as it is.
// With plus, '+' stands for a space, as in query strings and form bodies.
std::string percentDecode(std::string_view s, bool plus);

// A URL or database address as it may be shown or logged: a password in its user part
// ("scheme://user:password@host") is replaced by "xxxxx".
std::string redactURL(std::string_view url);

// Length of the well-formed UTF-8 sequence of two to four bytes that starts at s[i], or
// 0 when none starts there (an ASCII byte, a stray byte, an overlong form, a surrogate).
std::size_t utf8Length(std::string_view s, std::size_t i);

// Outside text (service answers, device names) made safe for a terminal: every C0 and
// C1 control character, DEL and every byte that is not part of well-formed UTF-8
// becomes U+FFFD, so that no escape sequence can retitle, clear or recolour the
// terminal and no tab can shift a table's columns. Everything else is kept.
std::string printable(std::string_view s);

// The C library's text for an error number with its first letter lower-cased, as every
// error text of this program is: "no such file or directory".
std::string errnoText(int err);

}  // namespace pelmora
