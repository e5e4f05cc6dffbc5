/*
 * Serves a dashboard's files from one folder. ResolveUiRoot turns the configured path into a
 * canonical folder once; ServeUi then maps each request target onto it. A target passes two
 * checks: its decoded segments are tested as text, and the resolved path is compared with the root
 * after links are followed. ServeUi relies on a root from ResolveUiRoot and a target that
 * IsUiTarget accepted.
 */
#include "clashapi/ui_files.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <vector>

#include "clashapi/urlparts.h"

namespace corvex::clashapi {
namespace fs = std::filesystem;

namespace {

// Dashboards ship a few MB; anything far larger in the folder is not theirs to serve.
constexpr std::uintmax_t kMaxFile = 64ull * 1024 * 1024;

std::string_view PathOf(std::string_view target) { return target.substr(0, target.find('?')); }

// The decoded segments after "/ui", or nothing when one of them could step out or name a separator.
// An empty last segment (a trailing slash) stays, meaning "the folder's index".
std::optional<std::vector<std::string>> SafeSegments(std::string_view rest) {
  std::vector<std::string> out;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view raw = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // Decoded after the split, so an encoded slash shows up inside a segment: "a%2Fb" becomes
    // "a/b" and is refused below.
    auto seg = PercentDecode(raw);
    if (!seg) return std::nullopt;
    // The length 4 is given because the set holds a NUL; without it the set would end there and
    // lose both the NUL and the colon.
    if (*seg == "." || *seg == ".." || seg->find_first_of(std::string_view("/\\\0:", 4)) != std::string::npos)
      return std::nullopt;
    if (seg->empty() && !rest.empty()) continue;  // "//" inside the path
    out.push_back(std::move(*seg));
  }
  return out;
}

// `p` is `root` or lies below it; both are canonical.
bool Within(const fs::path& root, const fs::path& p) {
  // Compares whole path components. A plain string prefix would accept "/srv/ui2" as lying inside
  // "/srv/ui".
  auto r = root.begin(), q = p.begin();
  for (; r != root.end(); ++r, ++q)
    if (q == p.end() || *q != *r) return false;
  return true;
}

}  // namespace

bool IsUiTarget(std::string_view target) {
  // "/ui?x=1" matches, "/uix" does not.
  auto path = PathOf(target);
  return path == "/ui" || path.starts_with("/ui/");
}

UiRoot ResolveUiRoot(const std::string& configured) {
  std::error_code ec;
  // canonical fails on a path that does not exist, so a missing folder is reported here. Within
  // needs this resolved form to compare against.
  fs::path dir = fs::canonical(fs::absolute(configured, ec), ec);
  if (ec) return {{}, "external_ui " + configured + ": " + ec.message()};
  if (!fs::is_directory(dir, ec)) return {{}, "external_ui " + configured + ": not a directory"};
  return {dir, ""};
}

const char* ContentTypeFor(std::string_view name) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json; charset=utf-8"},
      {".webmanifest", "application/manifest+json"},
      {".map", "application/json; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
  };
  // Works on a lower-case copy, so "LOGO.PNG" is found too. A name that is only an extension, such
  // as ".js", gets the default type.
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& [ext, type] : kTypes)
    if (lower.size() > std::char_traits<char>::length(ext) && lower.ends_with(ext)) return type;
  return "application/octet-stream";
}

ApiResponse ServeUi(const fs::path& root, const ApiRequest& req) {
  if (req.method != Method::kGet && req.method != Method::kHead) return MessageResponse(405, "Method not allowed");
  std::string_view path = PathOf(req.target);
  // Without the trailing slash a browser would resolve a relative "app.js" to "/app.js", outside
  // the dashboard. The redirect drops the query.
  if (path == "/ui") {
    ApiResponse res{301, {}, {}};
    res.headers.Set("Location", "/ui/");
    return res;
  }
  // Cuts off "/ui/". IsUiTarget and the branch above make sure that the path has at least these
  // four characters.
  auto segs = SafeSegments(path.substr(4));
  if (!segs) return MessageResponse(403, "Forbidden");
  fs::path want = root;
  for (const auto& s : *segs)
    if (!s.empty()) want /= s;
  std::error_code ec;
  // Bare "/ui/" has no segments, and a folder such as "/ui/assets" is recognised on disk; both
  // lead to index.html.
  if (segs->empty() || segs->back().empty() || fs::is_directory(want, ec)) want /= "index.html";
  // Resolves every link; what then lies outside the folder is refused as if it were not there.
  fs::path real = fs::canonical(want, ec);
  if (ec) return MessageResponse(404, "Resource not found");
  // Must follow canonical: `want` can look harmless as text and still pass through a link that
  // leads elsewhere.
  if (!Within(root, real)) return MessageResponse(403, "Forbidden");
  // Also refuses an index.html that is itself a folder, and special files such as pipes, whose
  // reading might never end.
  if (!fs::is_regular_file(real, ec)) return MessageResponse(404, "Resource not found");
  auto size = fs::file_size(real, ec);
  if (ec || size > kMaxFile) return MessageResponse(404, "Resource not found");
  std::ifstream in(real, std::ios::binary);
  if (!in) return MessageResponse(404, "Resource not found");
  // The whole file is held in memory, which is why the size is checked first.
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ApiResponse res{200, {}, {}};
  // The type follows the resolved file, not the requested name, when a link joins the two.
  res.headers.Set("Content-Type", ContentTypeFor(real.filename().string()));
  res.headers.Set("Cache-Control", "no-cache");
  res.headers.Set("X-Content-Type-Options", "nosniff");
  // HEAD sends no body, so the length that GET would have is set by hand.
  if (req.method == Method::kHead)
    res.headers.Set("Content-Length", std::to_string(body.size()));
  else
    res.body = std::move(body);
  return res;
}

}  // namespace corvex::clashapi
