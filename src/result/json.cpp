#include "result/json.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>

namespace pelmora::result::json_detail {

void appendString(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&':
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            appendHexByte(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::size_t n = utf8Length(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript; keep them escaped.
    if (n == 3 && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xfe) == 0xa8) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

void appendFloat(std::string& out, double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  auto e = s.find('e');
  double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // Two-digit exponents lose their leading zero: 1e-07 becomes 1e-7.
    if (e != std::string::npos && e + 3 < s.size() && s[e + 2] == '0') s.erase(e + 2, 1);
    out += s;
    return;
  }
  // The shortest digits placed without an exponent. to_chars in fixed form would write
  // every binary digit of a large integral value (123456789012345683968 for
  // 1.2345678901234568e20), which is as long but not the shortest round-trip form.
  std::size_t first = 0;
  if (s[0] == '-') {
    out += '-';
    first = 1;
  }
  std::string digits;
  for (std::size_t i = first; i < e; ++i)
    if (s[i] != '.') digits += s[i];
  int exp = std::stoi(s.substr(e + 1));
  int point = exp + 1;  // digits before the decimal point
  int n = static_cast<int>(digits.size());
  if (point <= 0)
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  else if (point >= n)
    out += digits + std::string(static_cast<std::size_t>(point - n), '0');
  else
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
}

void appendTime(std::string& out, Time t) {
  // Civil date and time in whole seconds: the system clock's nanosecond count (and so
  // to_time_t) covers only the years 1678 to 2261, the text form 0000 to 9999.
  using namespace std::chrono;
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss hms{t - day};
  out += format("\"%04d-%02u-%02uT%02d:%02d:%02dZ\"", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
}

pelmora::Result<Time> parseTime(std::string_view s) {
  int Y, M, D, h, m, sec;
  char z = 0;
  std::string str(s);
  // Four digits of year, no sign: the years 0000 to 9999 that the form can hold.
  bool digitYear =
      str.size() >= 4 && std::all_of(str.begin(), str.begin() + 4, [](char c) { return c >= '0' && c <= '9'; });
  if (!digitYear || std::sscanf(str.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &Y, &M, &D, &h, &m, &sec, &z) != 7 ||
      z != 'Z' || str.size() != 20)
    return fail(format("json: time %s is not in RFC 3339 UTC form", quote(s).c_str()));
  using namespace std::chrono;
  auto ymd = year{Y} / month{static_cast<unsigned>(M)} / day{static_cast<unsigned>(D)};
  if (!ymd.ok() || h > 23 || m > 59 || sec > 60) return fail(format("json: time %s is out of range", quote(s).c_str()));
  return Time{sys_days{ymd}.time_since_epoch() + hours{h} + minutes{m} + seconds{sec}};
}

std::string negativeZeroAsFloat(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    out += c;
    if (inString) {
      if (c == '\\' && i + 1 < text.size())
        out += text[++i];  // the escaped character, whatever it is
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '-' && i + 1 < text.size() && text[i + 1] == '0' &&
               (i + 2 == text.size() ||
                std::string_view(".eE0123456789").find(text[i + 2]) == std::string_view::npos)) {
      out += "0.0";
      ++i;
    }
  }
  return out;
}

}  // namespace pelmora::result::json_detail
