// HTTP/1.1 proxy requests as pure functions over bytes: the request head parser (with a size
// limit), the plan for forwarding a request (destination, rewritten head, body framing) and the
// chunked-body tracker that finds where a body ends so the next request on the connection can be
// parsed. The session only moves bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/stream.h"

namespace corvex::httpproxy {

constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxHeaders = 128;

struct Header {
  std::string name, value;
};

struct RequestHead {
  std::string method, target, version;  // version "HTTP/1.1" or "HTTP/1.0"
  std::vector<Header> headers;
  // The first value of a header (case-insensitive name), if present.
  std::optional<std::string> Get(std::string_view name) const;
};

enum class Parse { kNeedMore, kBad, kTooLarge, kOk };

struct ParsedHead {
  Parse status = Parse::kNeedMore;
  size_t consumed = 0;  // bytes of the head, final CRLFCRLF included
  RequestHead head;
  std::string error;
};

// Parses a request head from the start of `in`; kTooLarge once `limit` bytes hold no complete head.
ParsedHead ParseRequestHead(std::string_view in, size_t limit = kMaxHead);

enum class BodyKind { kNone, kLength, kChunked };

struct Plan {
  bool connect = false;      // CONNECT: tunnel to `destination`
  bool upgrade = false;      // the request asks to switch protocols: relay raw bytes after the head
  bool close_after = false;  // the client asked to close after this exchange
  Destination destination;
  std::string head;  // rewritten head for the origin server (not for CONNECT)
  BodyKind body = BodyKind::kNone;
  uint64_t length = 0;  // for kLength
};

struct PlanResult {
  std::optional<Plan> plan;
  int status = 0;  // error status to answer with when !plan (400, 405...)
  std::string error;
};

// Decides how to forward one request: CONNECT host:port, or an absolute-form http:// request that is
// rewritten to origin form with the hop-by-hop headers removed.
PlanResult MakePlan(const RequestHead& head);

// Where a chunked body ends (RFC 9112 section 7.1), trailers included. Feed returns how many bytes of
// `in` belong to the body; done() once the last chunk and trailers passed; bad() on malformed input.
class ChunkedBody {
 public:
  size_t Feed(std::string_view in);
  bool done() const { return state_ == State::kDone; }
  bool bad() const { return state_ == State::kBad; }

 private:
  enum class State {
    kSize,
    kSizeExt,
    kSizeLf,
    kData,
    kDataCr,
    kDataLf,
    kTrailerStart,
    kTrailerLine,
    kTrailerLf,
    kFinalLf,
    kDone,
    kBad
  };
  State state_ = State::kSize;
  uint64_t remaining_ = 0;
  int digits_ = 0;
};

// A minimal response with Connection: close for errors (400, 403, 431, 502...).
std::string ErrorResponse(int status);

}  // namespace corvex::httpproxy
