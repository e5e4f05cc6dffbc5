/*
 * Parses the head of a proxy request, plans how to forward it and finds where a chunked body ends.
 * ParseRequestHead works on the bytes buffered so far and may be called again with more. MakePlan
 * turns a good head into a destination and, except for CONNECT, a rewritten head for the origin
 * server. For a chunked body, ChunkedBody then follows the framing across reads, keeping its state
 * between calls. Nothing here touches a socket; the caller moves the bytes.
 */
#include "inbound/http_proxy.h"

#include <algorithm>
#include <charconv>

#include "options/netaddr.h"

namespace corvex::httpproxy {

namespace {

// Changes ASCII letters only, so the result does not depend on the locale.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsTchar(char c) {
  // The cast matters: isalnum on a negative char is undefined.
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool ParseRequestLine(std::string_view line, RequestHead* h) {
  auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return false;
  auto sp2 = line.find(' ', sp1 + 1);
  // Exactly two spaces are allowed, so a doubled space as in "GET  / HTTP/1.1" is refused.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return false;
  h->method = line.substr(0, sp1);
  h->target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  h->version = line.substr(sp2 + 1);
  if (h->method.empty() || h->target.empty() || !std::all_of(h->method.begin(), h->method.end(), IsTchar)) return false;
  return h->version == "HTTP/1.1" || h->version == "HTTP/1.0";
}

// "host:port", "[v6]:port" or "host" (default port) into a destination.
std::optional<Destination> ParseAuthority(std::string_view a, uint16_t default_port) {
  Destination d;
  std::string_view host = a, port;
  // Brackets keep the colons of an IPv6 address apart from the port: "[::1]:443" gives host "::1"
  // and port "443".
  if (!a.empty() && a[0] == '[') {
    auto end = a.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    host = a.substr(1, end - 1);
    if (end + 1 < a.size()) {
      if (a[end + 1] != ':') return std::nullopt;
      port = a.substr(end + 2);
    }
    auto ip = ParseIp(std::string(host));
    if (!ip || !ip->is_v6()) return std::nullopt;
    d.ip = *ip;
  } else {
    auto colon = a.rfind(':');
    if (colon != std::string_view::npos) {
      host = a.substr(0, colon);
      port = a.substr(colon + 1);
    }
    if (host.empty() || host.find_first_of(" /?#@[]") != std::string_view::npos) return std::nullopt;
    if (auto ip = ParseIp(std::string(host)); ip && ip->is_v4())
      d.ip = *ip;
    else
      d.host = Lower(host);
  }
  unsigned p = default_port;
  // An empty port, as in "host:", takes the default, and a default of 0 makes the port mandatory.
  // The whole text must be a number from 1 to 65535, so "80x" fails.
  if (!port.empty()) {
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (ec != std::errc() || ptr != port.data() + port.size() || p == 0 || p > 65535) return std::nullopt;
  } else if (default_port == 0) {
    return std::nullopt;
  }
  d.port = static_cast<uint16_t>(p);
  return d;
}

// The token must be given in lower case, since only the list items are lowered. "close, Upgrade"
// has the token "upgrade".
bool ListHas(std::string_view list, std::string_view token) {
  size_t pos = 0;
  while (pos <= list.size()) {
    auto comma = list.find(',', pos);
    if (comma == std::string_view::npos) comma = list.size();
    if (Lower(Trim(list.substr(pos, comma - pos))) == token) return true;
    pos = comma + 1;
  }
  return false;
}

}  // namespace

// The first header of that name wins; later duplicates are not looked at.
std::optional<std::string> RequestHead::Get(std::string_view name) const {
  std::string want = Lower(name);
  for (const auto& h : headers)
    if (Lower(h.name) == want) return h.value;
  return std::nullopt;
}

ParsedHead ParseRequestHead(std::string_view in, size_t limit) {
  ParsedHead r;
  size_t skip = 0;
  while (skip + 1 < in.size() && in[skip] == '\r' && in[skip + 1] == '\n') skip += 2;  // stray CRLF between requests
  auto end = in.find("\r\n\r\n", skip);
  if (end == std::string_view::npos) {
    // An unfinished head keeps the default status until limit bytes have come in without its end.
    if (in.size() >= limit) r.status = Parse::kTooLarge;
    return r;
  }
  // Also checked on a complete head, so the verdict does not depend on how the bytes were split
  // across reads. Skipped leading CRLFs count towards the limit.
  if (end + 4 > limit) {
    r.status = Parse::kTooLarge;
    return r;
  }
  // Set ahead so that the early returns below report kBad; only reaching the end makes it kOk.
  r.status = Parse::kBad;
  std::string_view head = in.substr(skip, end - skip);
  auto eol = head.find("\r\n");
  if (!ParseRequestLine(head.substr(0, eol), &r.head)) {
    r.error = "bad request line";
    return r;
  }
  // Without any header there is no CRLF left in head, so the loop is skipped.
  size_t pos = eol == std::string_view::npos ? head.size() : eol + 2;
  while (pos < head.size()) {
    auto next = head.find("\r\n", pos);
    if (next == std::string_view::npos) next = head.size();
    std::string_view line = head.substr(pos, next - pos);
    auto colon = line.find(':');
    // The name check also refuses a space before the colon and folded continuation lines, which
    // begin with a blank.
    if (colon == 0 || colon == std::string_view::npos ||
        !std::all_of(line.begin(), line.begin() + static_cast<long>(colon), IsTchar) ||
        r.head.headers.size() >= kMaxHeaders) {
      r.error = "bad header";
      return r;
    }
    r.head.headers.push_back(Header{std::string(line.substr(0, colon)), std::string(Trim(line.substr(colon + 1)))});
    pos = next + 2;
  }
  r.status = Parse::kOk;
  // Counted from the start of in, skipped CRLFs included; what follows is body or the next
  // request.
  r.consumed = end + 4;
  return r;
}

namespace {

PlanResult Fail(int status, std::string error) { return PlanResult{std::nullopt, status, std::move(error)}; }

// Body framing of a request (RFC 9112 section 6.3): chunked wins over Content-Length.
bool Framing(const RequestHead& h, Plan* p) {
  if (auto te = h.Get("Transfer-Encoding")) {
    // Another transfer coding without chunked would leave the end of the body unknown.
    if (!ListHas(*te, "chunked")) return false;
    p->body = BodyKind::kChunked;
    return true;
  }
  std::optional<uint64_t> length;
  for (const auto& hd : h.headers) {
    if (Lower(hd.name) != "content-length") continue;
    uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(hd.value.data(), hd.value.data() + hd.value.size(), n);
    // Repeated lengths must agree: "5" twice passes, "5" and "6" fail. Trailing text such as "5,
    // 5" fails too, because parsing stops at the comma.
    if (ec != std::errc() || ptr != hd.value.data() + hd.value.size() || (length && *length != n)) return false;
    length = n;
  }
  if (length && *length > 0) {
    p->body = BodyKind::kLength;
    p->length = *length;
  }
  return true;
}

}  // namespace

PlanResult MakePlan(const RequestHead& h) {
  Plan p;
  if (h.method == "CONNECT") {
    // Default port 0 makes "example.com" fail and "example.com:443" pass.
    auto d = ParseAuthority(h.target, 0);
    if (!d) return Fail(400, "bad CONNECT target");
    p.connect = true;
    p.destination = *d;
    return PlanResult{p, 0, ""};
  }
  std::string_view t = h.target;
  if (Lower(t.substr(0, 7)) != "http://") return Fail(400, "not an absolute http:// request");
  t.remove_prefix(7);
  auto slash = t.find_first_of("/?#");
  std::string_view authority = t.substr(0, slash);
  std::string path = slash == std::string_view::npos ? "/" : std::string(t.substr(slash));
  if (path[0] != '/') path = "/" + path;
  if (auto hash = path.find('#'); hash != std::string::npos) path.resize(hash);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);  // drop userinfo
  auto d = ParseAuthority(authority, 80);
  if (!d) return Fail(400, "bad request target");
  p.destination = *d;
  if (!Framing(h, &p)) return Fail(400, "bad body framing");

  // Both headers are read as one list; a missing one only adds an empty item that matches no
  // token.
  std::string connection = h.Get("Connection").value_or("") + "," + h.Get("Proxy-Connection").value_or("");
  p.upgrade = ListHas(connection, "upgrade") && h.Get("Upgrade").has_value();
  // HTTP/1.0 closes unless keep-alive is asked for; HTTP/1.1 stays open unless close is.
  p.close_after = ListHas(connection, "close") || (h.version == "HTTP/1.0" && !ListHas(connection, "keep-alive"));
  // These headers concern only the hop to this proxy. Headers named in the connection list are
  // dropped with them: "Connection: close, X-Trace" removes X-Trace as well. Transfer-Encoding is
  // not in the list because the server needs it to read a chunked body.
  static const std::vector<std::string> kHopByHop = {
      "connection", "proxy-connection", "keep-alive", "proxy-authorization", "proxy-authenticate",
      "te",         "trailer",          "upgrade"};
  p.head = h.method + " " + path + " " + h.version + "\r\n";
  bool has_host = false;
  for (const auto& hd : h.headers) {
    std::string name = Lower(hd.name);
    if (std::find(kHopByHop.begin(), kHopByHop.end(), name) != kHopByHop.end() || ListHas(connection, name)) continue;
    // Next to chunked framing a length could make the server see a different end of the body.
    if (p.body == BodyKind::kChunked && name == "content-length") continue;
    has_host |= name == "host";
    p.head += hd.name + ": " + hd.value + "\r\n";
  }
  // HTTP/1.0 clients may omit Host; the authority used here has lost its userinfo but keeps its
  // port.
  if (!has_host) p.head += "Host: " + std::string(authority) + "\r\n";
  // The loop above stripped these headers, so the ones the server must see are written anew. An
  // upgrade takes precedence over close.
  if (p.upgrade)
    p.head += "Connection: Upgrade\r\nUpgrade: " + *h.Get("Upgrade") + "\r\n";
  else if (p.close_after)
    p.head += "Connection: close\r\n";
  p.head += "\r\n";
  return PlanResult{p, 0, ""};
}

// Returns how many bytes of in belong to the body, stopping after the final LF or at the first bad
// byte. Chunks may be split anywhere between calls. "5\r\nhello\r\n0\r\n\r\n" followed by another
// request returns 15 and ends in kDone, leaving that request untouched.
size_t ChunkedBody::Feed(std::string_view in) {
  size_t i = 0;
  while (i < in.size() && state_ != State::kDone && state_ != State::kBad) {
    char c = in[i];
    switch (state_) {
      case State::kSize:
        if (std::isxdigit(static_cast<unsigned char>(c))) {
          // 15 hex digits are 60 bits, so remaining_ cannot overflow; leading zeros count as
          // digits. "1a" gives 1 * 16 + 10 = 26.
          if (++digits_ > 15) return state_ = State::kBad, i;
          remaining_ = remaining_ * 16 + static_cast<uint64_t>(std::isdigit(static_cast<unsigned char>(c))
                                                                   ? c - '0'
                                                                   : (std::tolower(c) - 'a' + 10));
        } else if (digits_ > 0 && (c == ';' || c == ' ' || c == '\t')) {
          state_ = State::kSizeExt;
        } else if (digits_ > 0 && c == '\r') {
          state_ = State::kSizeLf;
        } else {
          return state_ = State::kBad, i;
        }
        ++i;
        break;
      case State::kSizeExt:
        if (c == '\r') state_ = State::kSizeLf;
        ++i;
        break;
      case State::kSizeLf:
        if (c != '\n') return state_ = State::kBad, i;
        // A chunk of size 0 is the last one; only trailers and an empty line follow.
        state_ = remaining_ == 0 ? State::kTrailerStart : State::kData;
        ++i;
        break;
      case State::kData: {
        // Takes the whole run of data at once, limited by the chunk or by the input, whichever
        // ends first.
        size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, in.size() - i));
        remaining_ -= n;
        i += n;
        if (remaining_ == 0) state_ = State::kDataCr;
        break;
      }
      case State::kDataCr:
        if (c != '\r') return state_ = State::kBad, i;
        state_ = State::kDataLf;
        ++i;
        break;
      case State::kDataLf:
        if (c != '\n') return state_ = State::kBad, i;
        state_ = State::kSize;
        // Only the digit count needs a reset, as remaining_ has just run down to 0.
        digits_ = 0;
        ++i;
        break;
      case State::kTrailerStart:
        // A CR at the start of a line means the empty line that ends the body; any other byte
        // begins a trailer field, which is skipped.
        state_ = c == '\r' ? State::kFinalLf : State::kTrailerLine;
        ++i;
        break;
      case State::kTrailerLine:
        if (c == '\r') state_ = State::kTrailerLf;
        ++i;
        break;
      case State::kTrailerLf:
        if (c != '\n') return state_ = State::kBad, i;
        state_ = State::kTrailerStart;
        ++i;
        break;
      case State::kFinalLf:
        if (c != '\n') return state_ = State::kBad, i;
        state_ = State::kDone;
        ++i;
        break;
      default:
        return i;
    }
  }
  return i;
}

// A status not listed gets the reason "Error". The zero length tells the client that no body
// follows.
std::string ErrorResponse(int status) {
  const char* reason = status == 400   ? "Bad Request"
                       : status == 403 ? "Forbidden"
                       : status == 405 ? "Method Not Allowed"
                       : status == 431 ? "Request Header Fields Too Large"
                       : status == 502 ? "Bad Gateway"
                       : status == 504 ? "Gateway Timeout"
                                       : "Error";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
}

}  // namespace corvex::httpproxy
