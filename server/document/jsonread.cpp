// An iterative reader (explicit container stack, so hostile nesting cannot exhaust the call stack). Error
// texts follow Go's encoding/json scanner, because the dump mode prints the parser's cause and is compared
// with another implementation.
#include "document/jsonread.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "document/utf8.h"

namespace zt {
namespace {

using nlohmann::json;

// The character as Go's scanner quotes it in a syntax error.
std::string quoteChar(unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto hex2 = [&](const char* prefix) { return std::string(prefix) + kHex[c >> 4] + kHex[c & 0xF]; };
  std::string q;
  switch (c) {
    // Only the single quote needs a backslash, being the delimiter of the quoted form; the double
    // quote stands as it is.
    case '\'':
      return "'\\''";
    case '"':
      return "'\"'";
    case '\\':
      q = "\\\\";
      break;
    case '\a':
      q = "\\a";
      break;
    case '\b':
      q = "\\b";
      break;
    case '\f':
      q = "\\f";
      break;
    case '\n':
      q = "\\n";
      break;
    case '\r':
      q = "\\r";
      break;
    case '\t':
      q = "\\t";
      break;
    case '\v':
      q = "\\v";
      break;
    default:
      if (c >= 0x20 && c < 0x7F) {
        q = std::string(1, static_cast<char>(c));
      } else if (c < 0x80) {
        q = hex2("\\x");
      } else if (c <= 0xA0 || c == 0xAD) {
        q = hex2("\\u00");
      } else {  // Latin-1 letters and symbols: the rune U+00xx in UTF-8
        // Byte 0xE9 becomes C3 A9: its top two bits go into the lead byte, the lower six into the
        // continuation byte.
        q = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
      }
  }
  return "'" + q + "'";
}

// U+20AC, for instance, is written as E2 82 AC. Surrogates must not be passed in; string() has
// combined or replaced them before it calls this.
void appendUtf8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Holds one read from start to end: the methods advance a shared position, and those returning
// bool set `err_` before they return false, which is why run() may dereference it. The text is
// only viewed and must outlive the reader.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  Result<json> run();

 private:
  struct Frame {
    json value;       // the object or array being filled
    std::string key;  // pending key of an object member
  };

  std::string_view s_;
  size_t pos_ = 0;
  // Open containers, innermost last; the size is the current nesting depth.
  std::vector<Frame> stack_;
  std::optional<Error> err_;       // first syntax error: ends the read
  std::optional<Error> rangeErr_;  // first out-of-range number: reported only if the syntax is sound

  bool eof() const { return pos_ >= s_.size(); }
  // Must not be called at the end of the text: it does no bounds check.
  unsigned char peek() const { return static_cast<unsigned char>(s_[pos_]); }
  void skipSpace() {
    while (!eof() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
  }
  // Keeps the first error and returns false, so a caller can report and leave in one statement.
  bool fail(std::string msg) {
    if (!err_) err_ = Error{std::move(msg), nullptr};
    return false;
  }
  bool failAt(const std::string& context) {
    if (eof()) return fail("unexpected end of JSON input");
    return fail("invalid character " + quoteChar(peek()) + " " + context);
  }

  bool value(json& out, bool& opened);
  bool literal(std::string_view word, json v, json& out);
  bool number(json& out);
  bool string(std::string& out);
  bool unicodeEscape(uint32_t& r);
  bool memberKey();
  json pop();
};

// Compares byte by byte so that the position rests on the first wrong character: "nul]" reports
// ']' where 'l' was expected.
bool Reader::literal(std::string_view word, json v, json& out) {
  for (size_t k = 0; k < word.size(); ++k, ++pos_) {
    if (eof() || peek() != static_cast<unsigned char>(word[k]))
      return failAt("in literal " + std::string(word) + " (expecting '" + word[k] + "')");
  }
  out = std::move(v);
  return true;
}

// Expects the position on '-' or a digit, as value() ensures. The grammar is checked by hand
// first; only the accepted span is then converted.
bool Reader::number(json& out) {
  size_t start = pos_;
  auto digit = [&] { return !eof() && peek() >= '0' && peek() <= '9'; };
  if (peek() == '-') {
    ++pos_;
    if (!digit()) return failAt("in numeric literal");
  }
  // A leading zero ends the integer part, so "012" stops before the 1 and the caller rejects what
  // follows.
  if (peek() == '0') {
    ++pos_;
  } else {
    while (digit()) ++pos_;
  }
  if (!eof() && peek() == '.') {
    ++pos_;
    if (!digit()) return failAt("after decimal point in numeric literal");
    while (digit()) ++pos_;
  }
  if (!eof() && (peek() == 'e' || peek() == 'E')) {
    ++pos_;
    if (!eof() && (peek() == '+' || peek() == '-')) ++pos_;
    if (!digit()) return failAt("in exponent of numeric literal");
    while (digit()) ++pos_;
  }
  std::string text(s_.substr(start, pos_ - start));
  double d = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), d);
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars reports underflow too; only a value beyond the largest double is an error.
    d = std::strtod(text.c_str(), nullptr);
    if (std::isinf(d) && !rangeErr_)
      rangeErr_ = Error{"json: cannot unmarshal number " + text + " into Go value of type float64", nullptr};
    if (std::isinf(d)) d = 0;
  }
  out = d;
  return true;
}

// Starts just after the "u" and takes exactly four digits: "00e9" gives 0xE9. On failure the
// position stays on the offending character for the error text.
bool Reader::unicodeEscape(uint32_t& r) {
  r = 0;
  for (int k = 0; k < 4; ++k, ++pos_) {
    if (eof()) return failAt("");
    unsigned char c = peek();
    uint32_t v = 0;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      return failAt("in \\u hexadecimal character escape");
    r = r * 16 + v;
  }
  return true;
}

bool Reader::string(std::string& out) {
  ++pos_;  // opening quote
  while (true) {
    if (eof()) return failAt("");
    unsigned char c = peek();
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c < 0x20) return failAt("in string literal");
    if (c >= 0x80) {
      size_t n = utf8SeqLen(s_, pos_);
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        ++pos_;
      } else {
        out.append(s_.substr(pos_, n));
        pos_ += n;
      }
      continue;
    }
    if (c != '\\') {
      out += static_cast<char>(c);
      ++pos_;
      continue;
    }
    ++pos_;
    if (eof()) return failAt("");
    char e = static_cast<char>(peek());
    ++pos_;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out += e;
        continue;
      case 'b':
        out += '\b';
        continue;
      case 'f':
        out += '\f';
        continue;
      case 'n':
        out += '\n';
        continue;
      case 'r':
        out += '\r';
        continue;
      case 't':
        out += '\t';
        continue;
      case 'u':
        break;
      default:
        --pos_;
        return failAt("in string escape code");
    }
    uint32_t r = 0;
    if (!unicodeEscape(r)) return false;
    if (r >= 0xD800 && r < 0xE000) {
      // A high surrogate followed by an escaped low one is a pair; anything else is replaced.
      uint32_t lo = 0;
      bool pair = r < 0xDC00 && s_.substr(pos_, 2) == "\\u";
      if (pair) {
        size_t save = pos_;
        pos_ += 2;
        pair = unicodeEscape(lo) && lo >= 0xDC00 && lo < 0xE000;
        if (!pair) {
          if (err_) return false;
          pos_ = save;
        }
      }
      r = pair ? 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00) : 0xFFFD;
    }
    appendUtf8(out, r);
  }
}

// Reads a scalar into `out`, or opens a container on the stack (`opened`).
bool Reader::value(json& out, bool& opened) {
  // When `opened` comes back true, `out` has not been set; the new container is the top of the
  // stack and run() fills it.
  opened = false;
  skipSpace();
  if (eof()) return fail("unexpected end of JSON input");
  unsigned char c = peek();
  if (c == '{' || c == '[') {
    // Tested before the push, so kJsonMaxDepth containers may be open at once and the next one is
    // refused.
    if (stack_.size() >= static_cast<size_t>(kJsonMaxDepth)) return failAt("exceeded max depth");
    ++pos_;
    stack_.push_back(Frame{c == '{' ? json::object() : json::array(), {}});
    opened = true;
    return true;
  }
  if (c == '"') {
    std::string str;
    if (!string(str)) return false;
    out = std::move(str);
    return true;
  }
  if (c == '-' || (c >= '0' && c <= '9')) return number(out);
  if (c == 't') return literal("true", true, out);
  if (c == 'f') return literal("false", false, out);
  if (c == 'n') return literal("null", nullptr, out);
  return failAt("looking for beginning of value");
}

// Leaves the position after the colon and the key in the top frame, where it waits while the
// member's value, perhaps a nested container, is read. Called after a comma, it also rejects a
// trailing one.
bool Reader::memberKey() {
  skipSpace();
  if (eof() || peek() != '"') return failAt("looking for beginning of object key string");
  std::string key;
  if (!string(key)) return false;
  skipSpace();
  if (eof() || peek() != ':') return failAt("after object key");
  ++pos_;
  stack_.back().key = std::move(key);
  return true;
}

// The value is moved out before its frame is destroyed; the stack must not be empty.
json Reader::pop() {
  json v = std::move(stack_.back().value);
  stack_.pop_back();
  return v;
}

Result<json> Reader::run() {
  json v;
  for (;;) {
    bool opened = false;
    if (!value(v, opened)) return *err_;
    if (opened) {
      const bool isObject = stack_.back().value.is_object();
      skipSpace();
      const unsigned char close = isObject ? '}' : ']';
      if (eof() || peek() != close) {
        if (isObject && !memberKey()) return *err_;
        continue;  // read the first element
      }
      ++pos_;
      v = pop();  // an empty container
    }
    // `v` is complete: put it into its container, closing containers as long as they end here.
    for (;;) {
      if (stack_.empty()) {
        skipSpace();
        if (!eof()) return Error{"invalid character " + quoteChar(peek()) + " after top-level value", nullptr};
        if (rangeErr_) return *rangeErr_;
        return v;
      }
      Frame& f = stack_.back();
      const bool isObject = f.value.is_object();
      if (isObject) {
        f.value[f.key] = std::move(v);  // a later duplicate key replaces the earlier one
      } else {
        f.value.push_back(std::move(v));
      }
      skipSpace();
      if (!eof() && peek() == ',') {
        ++pos_;
        if (isObject && !memberKey()) return *err_;
        break;  // read the next element
      }
      const unsigned char close = isObject ? '}' : ']';
      if (!eof() && peek() == close) {
        ++pos_;
        v = pop();
        continue;
      }
      failAt(isObject ? "after object key:value pair" : "after array element");
      return *err_;
    }
  }
}

// Key folding for field matching: ASCII case, and the two non-ASCII letters that fold onto ASCII ones
// (KELVIN SIGN onto k, LONG S onto s).
std::string foldKey(std::string_view key) {
  // Works on bytes: the two special letters take three and two bytes, hence the extra steps of
  // `i`. Other non-ASCII bytes are copied unchanged.
  std::string out;
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (key.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 2;
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      out += 's';
      i += 1;
    } else {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return out;
}

}  // namespace

const nlohmann::json* findMemberFold(const nlohmann::json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  auto exact = obj.find(std::string(name));
  if (exact != obj.end()) return &*exact;
  const std::string folded = foldKey(name);
  const nlohmann::json* found = nullptr;
  // If several keys fold alike, the last in byte order wins: of "PORTS" and "Ports" it is "Ports".
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (foldKey(it.key()) == folded) found = &*it;
  return found;
}

const char* jsonKindName(const nlohmann::json& v) {
  switch (v.type()) {
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

// The tree owns its strings, so `text` need only live until this returns.
Result<nlohmann::json> parseJson(std::string_view text) {
  Reader r(text);
  return r.run();
}

}  // namespace zt
