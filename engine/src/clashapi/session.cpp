#include "clashapi/session.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>

#include "clashapi/delay.h"
#include "clashapi/streams.h"
#include "clashapi/ui_files.h"

namespace corvex::clashapi {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;

// Ids start at 1, which leaves 0 free to mean refusal. The set holds weak pointers, so membership
// does not keep a finished session alive.
uint64_t SessionSet::Add(std::weak_ptr<Abortable> s) {
  std::lock_guard lk(mu_);
  if (closed_ || live_.size() >= kMaxSessions) return 0;
  uint64_t id = next_++;
  live_.emplace(id, std::move(s));
  return id;
}

void SessionSet::Remove(uint64_t id) {
  std::lock_guard lk(mu_);
  live_.erase(id);
}

void SessionSet::CloseAll() {
  // Strong pointers are collected under the lock but used and dropped outside it: a session's
  // destructor calls Remove, which takes the same mutex and would deadlock.
  std::vector<std::shared_ptr<Abortable>> alive;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    for (auto& [id, w] : live_)
      if (auto s = w.lock()) alive.push_back(std::move(s));
  }
  // The counter, mutex and condition variable are shared with the callbacks because one may still
  // run after the wait below has timed out and this function has returned.
  auto pending = std::make_shared<std::atomic<size_t>>(alive.size());
  auto mu = std::make_shared<std::mutex>();
  auto cv = std::make_shared<std::condition_variable>();
  for (auto& s : alive) {
    s->Abort([pending, mu, cv] {
      std::lock_guard lk(*mu);
      if (--*pending == 0) cv->notify_all();
    });
  }
  alive.clear();
  std::unique_lock lk(*mu);
  // With no live sessions the count starts at 0 and this returns at once.
  cv->wait_for(lk, std::chrono::seconds(2), [&] { return pending->load() == 0; });
}

namespace {

constexpr auto kIdleTimeout = std::chrono::seconds(30);
// A larger body makes the read fail, and the session then closes without an answer.
constexpr size_t kBodyLimit = 64 * 1024;

Method MethodOf(http::verb v) {
  switch (v) {
    case http::verb::get:
      return Method::kGet;
    case http::verb::head:
      return Method::kHead;
    case http::verb::post:
      return Method::kPost;
    case http::verb::put:
      return Method::kPut;
    case http::verb::patch:
      return Method::kPatch;
    case http::verb::delete_:
      return Method::kDelete;
    case http::verb::options:
      return Method::kOptions;
    default:
      return Method::kOther;
  }
}

// A request as the handler sees it, and what the framing of its answer needs.
struct Exchange {
  ApiRequest req;
  bool keep_alive = false;
};

Exchange ToExchange(HttpRequest&& wire) {
  Exchange ex;
  ex.keep_alive = wire.keep_alive();
  ex.req.method = MethodOf(wire.method());
  ex.req.target = std::string(wire.target());
  ex.req.version = wire.version();
  for (const auto& f : wire) ex.req.headers.Add(std::string(f.name_string()), std::string(f.value()));
  ex.req.body = std::move(wire.body());
  return ex;
}

// The answer as it goes out: framed by its body unless the handler set the length itself (HEAD).
HttpResponse ToWire(ApiResponse&& res, const Exchange& ex) {
  HttpResponse wire{static_cast<http::status>(res.status), ex.req.version};
  for (const auto& [name, value] : res.headers.fields()) wire.insert(name, value);
  wire.body() = std::move(res.body);
  if (!res.headers.Find("Content-Length")) wire.prepare_payload();
  wire.keep_alive(ex.keep_alive);
  return wire;
}

// Vary tells caches that the answer depends on the asking origin. Write calls this for every
// answer, a preflight included; Set replaces fields, so the second call adds no duplicates.
void AddCors(const GuardConfig& cfg, ApiHeaders& res, const ApiHeaders& req) {
  if (auto origin = AllowedOrigin(cfg, req)) {
    res.Set("Access-Control-Allow-Origin", *origin);
    res.Set("Vary", "Origin");
  }
}

// An origin that is not allowed still gets a 204, but without the allowing headers, and the
// browser then blocks the real request.
ApiResponse Preflight(const GuardConfig& cfg, const ApiRequest& req) {
  ApiResponse res{204, {}, {}};
  AddCors(cfg, res.headers, req.headers);
  if (res.headers.Find("Access-Control-Allow-Origin")) {
    res.headers.Set("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    res.headers.Set("Access-Control-Allow-Headers", "Authorization, Content-Type");
    res.headers.Set("Access-Control-Max-Age", "300");
    // A page on a public site may reach loopback only when the server agrees (Private Network Access).
    const auto* pna = req.headers.Find("Access-Control-Request-Private-Network");
    if (pna && EqualsIgnoringCase(*pna, "true")) res.headers.Set("Access-Control-Allow-Private-Network", "true");
  }
  return res;
}

// No value means the request may proceed. A bad host and a bad origin get the same 403, so the
// answer does not tell which it was.
std::optional<ApiResponse> Refusal(const GuardConfig& cfg, Verdict v, const ApiRequest& req) {
  switch (v) {
    case Verdict::kAllow:
      return std::nullopt;
    case Verdict::kPreflight:
      return Preflight(cfg, req);
    case Verdict::kUnauthorized:
      return MessageResponse(401, "Unauthorized");
    case Verdict::kBadHost:
    case Verdict::kBadOrigin:
      break;
  }
  return MessageResponse(403, "Forbidden");
}

class HttpSession : public std::enable_shared_from_this<HttpSession>, public Abortable {
 public:
  HttpSession(std::shared_ptr<ServerShared> shared, tcp::socket socket)
      : shared_(std::move(shared)), stream_(std::move(socket)) {}
  ~HttpSession() override { shared_->sessions.Remove(id_); }

  // Separate from the constructor because shared_from_this works only once a shared_ptr owns the
  // object. The id is stored before the first read, so the destructor can remove the right entry.
  void Run(uint64_t id) {
    id_ = id;
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->Read(); });
  }

  // Closing the socket cancels a pending read or write. A delay test is not cancelled by it; the
  // flag makes its later Write do nothing.
  void Abort(std::function<void()> done) override {
    asio::post(stream_.get_executor(), [self = shared_from_this(), done = std::move(done)] {
      self->aborted_ = true;
      beast::error_code ec;
      self->stream_.socket().close(ec);
      done();
    });
  }

 private:
  void Read() {
    if (aborted_) return;
    // A parser handles one message only, so each request gets a new one. The buffer is kept, since
    // it may already hold the start of the next request.
    parser_.emplace();
    parser_->body_limit(kBodyLimit);
    stream_.expires_after(kIdleTimeout);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->Shut();
      self->Handle(self->parser_->release());
    });
  }

  void Handle(HttpRequest wire) {
    const bool ws = websocket::is_upgrade(wire);
    Exchange ex = ToExchange(std::move(wire));
    const ApiRequest& req = ex.req;
    if (!shared_->ui_root.empty() && !ws && IsUiTarget(req.target)) {
      Verdict sv = CheckStatic(shared_->guard, req.headers);
      if (auto refusal = Refusal(shared_->guard, sv, req)) return Write(std::move(*refusal), ex, false);
      return Write(ServeUi(shared_->ui_root, req), ex);
    }
    Target t = ParseTarget(req.target);
    auto token = t.query.find("token");
    Verdict v = Check(shared_->guard, req.method, req.headers, token == t.query.end() ? "" : token->second, ws);
    if (auto refusal = Refusal(shared_->guard, v, req)) return Write(std::move(*refusal), ex, false);
    Reply r = Route(shared_->state, req, ws);
    switch (r.kind) {
      case Reply::Kind::kResponse:
        return Write(std::move(r.response), ex);
      case Reply::Kind::kDelay:
        return StartDelay(std::move(r.delay), std::move(ex));
      case Reply::Kind::kGroupDelay:
        return StartGroupDelay(std::move(r.group), std::move(ex));
      case Reply::Kind::kStream:
        return HandOver(r.stream, std::move(ex.req), ws);
    }
  }

  void StartDelay(DelayPlan plan, Exchange ex) {
    // A test may take up to 60 s, longer than the 30 s idle limit, so the limit is lifted until
    // Write sets it again.
    stream_.expires_never();
    auto self = shared_from_this();
    std::string name = plan.name;
    RunDelayTest(shared_->state.view, plan, stream_.get_executor(), [self, ex = std::move(ex), name](DelayResult res) {
      // Recorded whatever the outcome, so a failed test also appears in the proxy's history.
      self->shared_->state.history.Record(name, res.delay_ms);
      if (res.outcome == DelayOutcome::kOk) return self->Write(JsonResponse(200, {{"delay", res.delay_ms}}), ex);
      if (res.outcome == DelayOutcome::kTimeout) return self->Write(MessageResponse(504, "Timeout"), ex);
      self->Write(MessageResponse(503, "An error occurred in the delay test"), ex);
    });
  }

  // Every member at once; the answer waits for the last, which the plans' time-out bounds.
  void StartGroupDelay(GroupDelayPlan plan, Exchange ex) {
    stream_.expires_never();
    struct Gather {
      size_t pending = 0;
      nlohmann::json delays = nlohmann::json::object();
    };
    auto g = std::make_shared<Gather>();
    // Set in full before any test starts, so an early result cannot bring the count to 0 too soon.
    // With three members it goes 3, 2, 1, 0 and the last one writes.
    g->pending = plan.members.size();
    auto self = shared_from_this();
    auto shared_ex = std::make_shared<Exchange>(std::move(ex));
    // With no members no callback would ever run, and the client would wait for an answer that
    // never came.
    if (g->pending == 0) return Write(JsonResponse(200, g->delays), *shared_ex);
    for (auto& member : plan.members) {
      std::string name = member.name;
      // Every test reports on this session's strand, so the gathering needs no lock.
      RunDelayTest(shared_->state.view, member, stream_.get_executor(), [self, g, shared_ex, name](DelayResult res) {
        self->shared_->state.history.Record(name, res.delay_ms);
        // Failed members are left out: if a takes 40 ms and b times out, the answer is {"a": 40}.
        // The status stays 200 even when all fail.
        if (res.outcome == DelayOutcome::kOk) g->delays[name] = res.delay_ms;
        if (--g->pending == 0) self->Write(JsonResponse(200, g->delays), *shared_ex);
      });
    }
  }

  // Once the socket is released and no further read is started, nothing holds this session, so it
  // ends and gives up its place in the set.
  void HandOver(const StreamPlan& plan, ApiRequest req, bool ws) {
    stream_.expires_never();
    StartStream(shared_, plan, stream_.release_socket(), std::move(req), ws);
  }

  // A refusal goes out without CORS headers, so that a page cannot even read why (a preflight carries
  // its own).
  void Write(ApiResponse res, const Exchange& ex, bool cors = true) {
    if (aborted_) return;
    if (cors) AddCors(shared_->guard, res.headers, ex.req.headers);
    auto sp = std::make_shared<HttpResponse>(ToWire(std::move(res), ex));
    stream_.expires_after(kIdleTimeout);
    http::async_write(stream_, *sp, [self = shared_from_this(), sp](beast::error_code ec, size_t) {
      if (ec || !sp->keep_alive()) return self->Shut();
      self->Read();
    });
  }

  // Errors are ignored because the peer may already be gone; the socket is closed either way.
  void Shut() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
  }

  std::shared_ptr<ServerShared> shared_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  uint64_t id_ = 0;
  // Read and written only on the session's strand, so a plain bool is enough.
  bool aborted_ = false;
};

}  // namespace

void ServeConnection(std::shared_ptr<ServerShared> shared, tcp::socket socket) {
  auto session = std::make_shared<HttpSession>(shared, std::move(socket));
  uint64_t id = shared->sessions.Add(session);
  if (id == 0) return;  // full or closing: the socket closes with the session
  session->Run(id);
}

}  // namespace corvex::clashapi
