// Canonical JSON writer. The output must match, byte for byte, what a Go encoding/json marshal of the same
// generic tree gives: the dump mode is compared against another implementation, and the engine fingerprint
// must not change between two runs that build the same document.
//   - objects: nlohmann's std::map keeps keys in byte order already;
//   - strings: Go's escaping, HTML characters and U+2028/U+2029 included; each byte that does not start a
//     valid UTF-8 sequence becomes the escape \ufffd;
//   - doubles: shortest round-trip digits, fixed notation for 1e-6 <= |x| < 1e21, otherwise an exponent
//     ("1e+21", "1e-7": Go drops the leading zero of a negative two-digit exponent);
//   - integers: plain. Non-finite doubles have no JSON form; they are written as null (marshalCfg refuses
//     them before they get here).
#include "document/jsonw.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "document/utf8.h"

namespace zt {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void writeAsciiEscaped(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      break;
  }
  out += "\\u00";
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

bool asciiNeedsEscape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&'; }

void writeString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (asciiNeedsEscape(c)) {
        writeAsciiEscaped(out, c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    size_t n = utf8SeqLen(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 / E2 80 A9.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out += (s[i + 2] == static_cast<char>(0xA8)) ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

// Lays out the shortest round-trip digits of x in fixed notation, as strconv.FormatFloat(x, 'f', -1, 64).
void writeFixed(std::string& out, double x) {
  std::array<char, 64> buf{};
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::scientific);
  std::string_view sci(buf.data(), static_cast<size_t>(r.ptr - buf.data()));
  size_t e = sci.find('e');
  std::string_view mant = sci.substr(0, e);
  int exp10 = 0;
  std::string_view expText = sci.substr(e + 1);
  if (expText.front() == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exp10);
  if (!mant.empty() && mant.front() == '-') {
    out += '-';
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  // value = 0.digits * 10^(exp10+1): the decimal point sits after `point` digits.
  int point = exp10 + 1;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
}

void writeDouble(std::string& out, double x) {
  if (!std::isfinite(x)) {
    out += "null";
    return;
  }
  double a = std::fabs(x);
  if (a == 0 || (a >= 1e-6 && a < 1e21)) {
    writeFixed(out, x);
    return;
  }
  std::array<char, 64> buf{};
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::scientific);
  std::string s(buf.data(), r.ptr);
  size_t n = s.size();
  if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  out += s;
}

template <typename T>
void writeInteger(std::string& out, T v) {
  std::array<char, 32> buf{};
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  out.append(buf.data(), r.ptr);
}

void writeValue(std::string& out, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : v.get_ref<const nlohmann::json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        writeString(out, key);
        out += ':';
        writeValue(out, member);
      }
      out += '}';
      return;
    }
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& element : v.get_ref<const nlohmann::json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        writeValue(out, element);
      }
      out += ']';
      return;
    }
    case T::string:
      writeString(out, v.get_ref<const std::string&>());
      return;
    case T::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case T::number_integer:
      writeInteger(out, v.get<std::int64_t>());
      return;
    case T::number_unsigned:
      writeInteger(out, v.get<std::uint64_t>());
      return;
    case T::number_float:
      writeDouble(out, v.get<double>());
      return;
    default:
      out += "null";
      return;  // null, binary, discarded
  }
}

}  // namespace

std::string marshalCanonical(const nlohmann::json& doc) {
  std::string out;
  writeValue(out, doc);
  return out;
}

}  // namespace zt
