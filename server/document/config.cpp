// The engine document as a whole: loading the template, copying, serialising, log settings and the
// removal of retired outbounds.
#include "document/config.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>

#include "document/jsonread.h"
#include "document/jsonw.h"
#include "log.h"
#include "settings.h"

namespace zt {
namespace {

namespace fs = std::filesystem;

// Dropping these outbounds leaves the rules that name them in place; remapOutbounds redirects
// those references.
const std::set<std::string, std::less<>> kLegacyOutboundTags = {"ss-out", "hy2-out"};

// Goes through UTF-8 explicitly, so that on Windows a path does not depend on the active code
// page.
std::string pathText(const fs::path& p) {
  auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

// An OS error in the lower-case form the other messages of this backend use ("no such file or directory").
std::string osErrorText(const std::error_code& ec) {
  std::string m = ec.message();
  // Text starting with two capitals is left alone, so "No such file" is lowered but a word like
  // "EOF" is not.
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && (m.size() < 2 || !(m[1] >= 'A' && m[1] <= 'Z')))
    m[0] = static_cast<char>(m[0] - 'A' + 'a');
  return m;
}

// Reads the file; `tooLarge` is set (and the data dropped) once it grows past the template limit.
Result<std::string> readWholeFile(const fs::path& path, bool& tooLarge) {
  tooLarge = false;
  const std::string name = pathText(path);
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec) return Error::make("open {}: {}", name, osErrorText(ec));
  // Checked before opening, because on some platforms a directory opens as a stream and fails only
  // when read.
  if (fs::is_directory(st)) return Error::make("read {}: is a directory", name);
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::make("open {}: {}", name, osErrorText(std::error_code(errno, std::generic_category())));
  std::string data;
  char buf[65536];
  // The last, partial block makes read() fail while gcount() is still positive. A file of 70000
  // bytes gives 65536, then 4464, then 0, which ends the loop.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    data.append(buf, static_cast<size_t>(in.gcount()));
    // Tested after each block, so an oversized file costs at most one block beyond the limit;
    // exactly 16777216 bytes is still accepted.
    if (data.size() > kTemplateMaxBytes) {
      tooLarge = true;
      return std::string();
    }
  }
  if (in.bad()) return Error::make("read {}: input/output error", name);
  return data;
}

// Length of the space rune at s[i] (0 when none): ASCII white space, U+0085, U+00A0 and the rest of
// Unicode's White_Space set, as Go's unicode.IsSpace.
size_t spaceLenAt(std::string_view s, size_t i) {
  // `i` must be below s.size(). The multi-byte comparisons use substr, which clamps at the end, so
  // a truncated sequence simply does not match.
  static constexpr std::string_view kMulti[] = {"\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\xA8",
                                                "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (auto m : kMulti)
    if (s.substr(i, m.size()) == m) return m.size();
  // U+2000..U+200A are E2 80 80..8A.
  if (s.size() - i >= 3 && s[i] == '\xE2' && s[i + 1] == '\x80' && static_cast<unsigned char>(s[i + 2]) >= 0x80 &&
      static_cast<unsigned char>(s[i + 2]) <= 0x8A)
    return 3;
  return 0;
}

// First number in the tree that has no JSON form, if any.
const Json* firstNonFinite(const Json& v) {
  // Searches depth first. The returned pointer refers into the tree passed in and is valid only
  // while that tree is unchanged.
  if (v.is_number_float() && !std::isfinite(v.get<double>())) return &v;
  if (v.is_structured())
    for (const auto& element : v)
      if (const Json* bad = firstNonFinite(element)) return bad;
  return nullptr;
}

}  // namespace

// The result is a view into `s`, so the caller's text must outlive it.
std::string_view trimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e) {
    size_t n = spaceLenAt(s, b);
    if (n == 0) break;
    b += n;
  }
  while (e > b) {
    size_t n = 0;
    // UTF-8 cannot be stepped backwards by a fixed width, so ends of one to three bytes are tried,
    // and a match must finish exactly at `e`. For "a" followed by C2 A0, length 1 sees only A0 and
    // fails, length 2 matches, and "a" remains.
    for (size_t len = 1; len <= 3 && len <= e - b && n == 0; ++len)
      if (spaceLenAt(s, e - len) == len) n = len;
    if (n == 0) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

// Other non-ASCII bytes pass through unchanged. The result can be shorter than the input, as the
// three-byte Kelvin sign becomes one "k", so offsets do not carry over.
std::string lowerName(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (s.substr(i, 3) == "\xE2\x84\xAA") {  // KELVIN SIGN
      out += 'k';
      // Skips two of the three bytes; the loop's own increment takes the third.
      i += 2;
    } else if (s.substr(i, 2) == "\xC4\xB0") {  // LATIN CAPITAL LETTER I WITH DOT ABOVE
      out += 'i';
      i += 1;
    } else {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return out;
}

fs::path templateDir() {
  const auto& s = settings();
  // Errors from the existence checks are not examined: a directory that cannot be probed counts as
  // having no template.
  std::error_code ec;
  if (s.dataDir.empty() || fs::exists(s.runDir / kTemplateFile, ec)) return s.runDir;
  if (fs::exists(s.dataDir / kTemplateFile, ec)) return s.dataDir;
  return s.runDir;
}

Result<Json> loadTemplate() { return loadTemplateFrom(templateDir()); }

Result<Json> loadTemplateFrom(const std::filesystem::path& dir) {
  const fs::path path = (dir / kTemplateFile).lexically_normal();
  const std::string name = pathText(path);
  bool tooLarge = false;
  auto data = readWholeFile(path, tooLarge);
  if (!data) return Error::wrap(data.error(), "模板缺失: {} ({})", name);
  // An oversized file comes back as a success with empty data, so this must precede parsing, or
  // the message would blame the JSON syntax instead of the size.
  if (tooLarge) {
    Error cause = Error::make("file is larger than {} bytes", kTemplateMaxBytes);
    return Error::wrap(cause, "模板解析失败: {} ({})", name);
  }
  auto doc = parseJson(data.value());
  if (!doc) return Error::wrap(doc.error(), "模板解析失败: {} ({})", name);
  if (!doc->is_object()) {
    Error cause = Error::make("json: cannot unmarshal {} into Go value of type map[string]interface {{}}",
                              jsonKindName(doc.value()));
    return Error::wrap(cause, "模板解析失败: {} ({})", name);
  }
  return doc;
}

Result<std::string> marshalCfg(const Json& doc) {
  // Found before serialising, because JSON cannot express NaN or infinity and the error has to
  // name the value.
  if (const Json* bad = firstNonFinite(doc)) {
    double d = bad->get<double>();
    Error cause = Error::make("json: unsupported value: {}", std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf"));
    return Error::wrap(cause, "配置序列化失败: {}");
  }
  return marshalCanonical(doc);
}

// A failure and an empty document both yield {}, so a caller that must tell them apart should use
// marshalCfg directly.
Json deepCopy(const Json& doc) {
  auto bytes = marshalCfg(doc);
  if (!bytes) return Json::object();
  auto copy = parseJson(bytes.value());
  if (!copy) return Json::object();
  return std::move(copy.value());
}

void applyLogSettings(Json& doc) {
  if (!doc.is_object()) return;
  // Indexing creates the member when it is absent, and the next line turns that null, or any other
  // type, into an object. An existing object keeps its other settings.
  Json& log = doc["log"];
  if (!log.is_object()) log = Json::object();
  log["output"] = pathText((settings().runDir / kEngineLogFile).lexically_normal());
  const char* env = std::getenv("ZT_LOG_LEVEL");
  std::string level(trimSpace(env ? env : ""));
  // An unset or blank variable leaves the template's level as it is; the output path has already
  // been set by then.
  if (level.empty()) return;
  log["level"] = level;
  logMsg("[CX] corvex 日志级别被 ZT_LOG_LEVEL 覆盖为 {}", level);
}

int stripLegacyOutbounds(Json& doc) {
  if (!doc.is_object()) return 0;
  auto it = doc.find("outbounds");
  if (it == doc.end() || !it->is_array()) return 0;
  Json kept = Json::array();
  int removed = 0;
  for (const auto& ob : *it) {
    // Such entries are left out of `kept` without being counted, so they vanish only when a
    // retired outbound is removed as well.
    if (!ob.is_object()) continue;
    auto tag = ob.find("tag");
    if (tag != ob.end() && tag->is_string() && kLegacyOutboundTags.count(tag->get_ref<const std::string&>())) {
      ++removed;
      continue;
    }
    kept.push_back(ob);
  }
  // Returns before the write-back, leaving the original array untouched.
  if (removed == 0) return 0;
  *it = std::move(kept);
  logMsg("[CX] 已移除 corvex 遗留出站 {} 个 (SS/HY2 已下线)", removed);
  return removed;
}

}  // namespace zt
