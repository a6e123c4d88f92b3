// The JSON form of the records: one encoder (compact or indented) and one decoder, both
// driven by each record's fields() list.
#pragma once

#include <cmath>
#include <concepts>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.hpp"
#include "base/text.hpp"
#include "result/records.hpp"

namespace pelmora::result {

// Text that is JSON already (a record as it was stored), written as it is.
struct RawJSON {
  std::string text;
};

namespace json_detail {

template <class T>
concept Record = requires(T& t) { T::fields(t, [](const char*, auto&, Omit) {}); };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// Appends s as a JSON string: <, >, & and U+2028/U+2029 escaped, invalid UTF-8 as U+FFFD.
void appendString(std::string& out, std::string_view s);
// Shortest round-trip decimal; exponent form below 1e-6 and from 1e21.
void appendFloat(std::string& out, double v);
void appendTime(std::string& out, Time t);
pelmora::Result<Time> parseTime(std::string_view s);
// The parser reads the number -0 as the integer 0, which drops the sign of a float's
// negative zero (written as -0). Outside strings, every -0 number becomes -0.0, which it
// reads as a float; integer fields take that as 0. Text without "-0" comes back as is.
std::string negativeZeroAsFloat(std::string_view text);

class Writer {
 public:
  explicit Writer(bool indent) : indent_(indent) {}
  std::string out;
  bool failed = false;

  template <class T>
  void value(const T& v, int depth) {
    if constexpr (std::same_as<T, std::string>) {
      appendString(out, v);
    } else if constexpr (std::same_as<T, bool>) {
      out += v ? "true" : "false";
    } else if constexpr (std::same_as<T, double>) {
      if (!std::isfinite(v)) {
        failed = true;
        out += "0";
      } else {
        appendFloat(out, v);
      }
    } else if constexpr (std::integral<T>) {
      out += std::to_string(v);
    } else if constexpr (std::same_as<T, Time>) {
      appendTime(out, v);
    } else if constexpr (std::same_as<T, RawJSON>) {
      out += v.text;
    } else if constexpr (IsOptional<T>::value) {
      if (v)
        value(*v, depth);
      else
        out += "null";
    } else if constexpr (IsVector<T>::value) {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        value(e, depth + 1);
      }
      newline(depth);
      out += ']';
    } else {
      static_assert(Record<T>, "no JSON form for this type");
      bool any = false;
      out += '{';
      T::fields(v, [&](const char* key, const auto& field, Omit omit) {
        if (omit == OmitEmpty && empty(field)) return;
        if (any) out += ',';
        any = true;
        newline(depth + 1);
        appendString(out, key);
        out += indent_ ? ": " : ":";
        value(field, depth + 1);
      });
      if (any) newline(depth);
      out += '}';
    }
  }

 private:
  bool indent_;
  void newline(int depth) {
    if (!indent_) return;
    out += '\n';
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
  }
  template <class T>
  static bool empty(const T& v) {
    if constexpr (std::same_as<T, std::string> || IsVector<T>::value)
      return v.empty();
    else if constexpr (IsOptional<T>::value)
      return !v.has_value();
    else if constexpr (std::same_as<T, bool>)
      return !v;
    else if constexpr (std::is_arithmetic_v<T>)
      return v == 0;
    else
      return false;  // records held by value are always written
  }
};

template <class T>
Status decode(const nlohmann::json& j, T& v, std::string_view where, const std::string& path);

// Where a value sits, for a message: nothing at the top ("cores" is its own place), else
// " at machine.cpu.cores".
inline std::string at(std::string_view where, const std::string& path) {
  return path.empty() || path == where ? std::string() : " at " + path;
}

template <class T>
Status decodeRecord(const nlohmann::json& j, T& v, std::string_view where, const std::string& path) {
  if (j.is_null()) return {};
  if (!j.is_object())
    return fail(format("json: cannot read %s into an object%s", std::string(where).c_str(), at(where, path).c_str()));
  Status st;
  T::fields(v, [&](const char* key, auto& field, Omit) {
    if (!st) return;
    auto it = j.find(key);
    if (it == j.end()) {
      // Keys match exactly first, then without regard to letter case.
      for (auto i = j.begin(); i != j.end(); ++i)
        if (equalFold(i.key(), key)) {
          it = i;
          break;
        }
    }
    if (it == j.end()) return;
    st = decode(*it, field, key, path.empty() ? std::string(key) : path + "." + key);
  });
  return st;
}

template <class T>
Status decode(const nlohmann::json& j, T& v, std::string_view where, const std::string& path) {
  auto mismatch = [&](const char* want) {
    return fail(format("json: cannot read %s value into %s field %s%s", j.type_name(), want, std::string(where).c_str(),
                       at(where, path).c_str()));
  };
  if constexpr (IsOptional<T>::value) {
    if (j.is_null()) {
      v.reset();
      return {};
    }
    typename T::value_type inner{};
    auto st = decode(j, inner, where, path);
    if (!st) return st;
    v = std::move(inner);
    return {};
  } else {
    if (j.is_null()) return {};  // null leaves a plain field as it was
    if constexpr (std::same_as<T, std::string>) {
      if (!j.is_string()) return mismatch("text");
      v = j.get<std::string>();
    } else if constexpr (std::same_as<T, bool>) {
      if (!j.is_boolean()) return mismatch("boolean");
      v = j.get<bool>();
    } else if constexpr (std::same_as<T, double>) {
      if (!j.is_number()) return mismatch("number");
      v = j.get<double>();
    } else if constexpr (std::integral<T>) {
      if (j.is_number_unsigned()) {
        auto u = j.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return mismatch("integer");
        v = static_cast<T>(u);
      } else if (j.is_number_integer()) {
        auto i = j.get<int64_t>();
        if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            (i > 0 && static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
          return mismatch("integer");
        v = static_cast<T>(i);
      } else if (j.is_number_float() && j.get<double>() == 0 && std::signbit(j.get<double>())) {
        v = 0;  // -0, see negativeZeroAsFloat
      } else {
        return mismatch("integer");
      }
    } else if constexpr (std::same_as<T, Time>) {
      if (!j.is_string()) return mismatch("time");
      auto t = parseTime(j.get<std::string>());
      if (!t) return fail(t.error());
      v = *t;
    } else if constexpr (IsVector<T>::value) {
      if (!j.is_array()) return mismatch("list");
      T list;
      list.reserve(j.size());
      for (const auto& e : j) {
        typename T::value_type item{};
        auto st = decode(e, item, where, format("%s[%zu]", path.c_str(), list.size()));
        if (!st) return st;
        list.push_back(std::move(item));
      }
      v = std::move(list);
    } else {
      return decodeRecord(j, v, where, path);
    }
    return {};
  }
}

}  // namespace json_detail

// Compact JSON (no white space). Fails only on a float that is not finite.
template <class T>
pelmora::Result<std::string> encodeJSON(const T& v) {
  json_detail::Writer w(false);
  w.value(v, 0);
  if (w.failed) return fail("json: unsupported value: a measurement is not a finite number");
  return std::move(w.out);
}

// Indented by two spaces per level, with a final newline.
template <class T>
pelmora::Result<std::string> encodeJSONIndent(const T& v) {
  json_detail::Writer w(true);
  w.value(v, 0);
  if (w.failed) return fail("json: unsupported value: a measurement is not a finite number");
  w.out += '\n';
  return std::move(w.out);
}

// Reads one JSON value into v. Unknown keys are ignored; a missing key leaves the field
// as it was; null leaves a reference absent.
template <class T>
Status decodeJSON(std::string_view text, T& v) {
  nlohmann::json j = text.find("-0") == std::string_view::npos
                         ? nlohmann::json::parse(text, nullptr, false)
                         : nlohmann::json::parse(json_detail::negativeZeroAsFloat(text), nullptr, false);
  if (j.is_discarded()) return fail("json: malformed input");
  return json_detail::decode(j, v, "value", "");
}

}  // namespace pelmora::result
