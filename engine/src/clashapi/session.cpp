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
  std::vector<std::shared_ptr<Abortable>> alive;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    for (auto& [id, w] : live_)
      if (auto s = w.lock()) alive.push_back(std::move(s));
  }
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
  cv->wait_for(lk, std::chrono::seconds(2), [&] { return pending->load() == 0; });
}

namespace {

constexpr auto kIdleTimeout = std::chrono::seconds(30);
constexpr size_t kBodyLimit = 64 * 1024;

void AddCors(const GuardConfig& cfg, http::fields& res, const http::fields& req) {
  if (auto origin = AllowedOrigin(cfg, req)) {
    res.set(http::field::access_control_allow_origin, *origin);
    res.set(http::field::vary, "Origin");
  }
}

HttpResponse Preflight(const GuardConfig& cfg, const HttpRequest& req) {
  HttpResponse res{http::status::no_content, req.version()};
  AddCors(cfg, res, req);
  if (res.find(http::field::access_control_allow_origin) != res.end()) {
    res.set(http::field::access_control_allow_methods, "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    res.set(http::field::access_control_allow_headers, "Authorization, Content-Type");
    res.set(http::field::access_control_max_age, "300");
    // A page on a public site may reach loopback only when the server agrees (Private Network Access).
    auto pna = req.find("Access-Control-Request-Private-Network");
    if (pna != req.end() && beast::iequals(pna->value(), "true"))
      res.set("Access-Control-Allow-Private-Network", "true");
  }
  res.prepare_payload();
  return res;
}

std::optional<HttpResponse> Refusal(const GuardConfig& cfg, Verdict v, const HttpRequest& req) {
  switch (v) {
    case Verdict::kAllow:
      return std::nullopt;
    case Verdict::kPreflight:
      return Preflight(cfg, req);
    case Verdict::kUnauthorized:
      return MessageResponse(401, "Unauthorized", req.version());
    case Verdict::kBadHost:
    case Verdict::kBadOrigin:
      break;
  }
  return MessageResponse(403, "Forbidden", req.version());
}

class HttpSession : public std::enable_shared_from_this<HttpSession>, public Abortable {
 public:
  HttpSession(std::shared_ptr<ServerShared> shared, tcp::socket socket)
      : shared_(std::move(shared)), stream_(std::move(socket)) {}
  ~HttpSession() override { shared_->sessions.Remove(id_); }

  void Run(uint64_t id) {
    id_ = id;
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->Read(); });
  }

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
    parser_.emplace();
    parser_->body_limit(kBodyLimit);
    stream_.expires_after(kIdleTimeout);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->Shut();
      self->Handle(self->parser_->release());
    });
  }

  void Handle(HttpRequest req) {
    const bool ws = websocket::is_upgrade(req);
    if (!shared_->ui_root.empty() && !ws && IsUiTarget(req.target())) {
      Verdict sv = CheckStatic(shared_->guard, req);
      if (auto refusal = Refusal(shared_->guard, sv, req)) return Write(std::move(*refusal), req);
      return Write(ServeUi(shared_->ui_root, req), req);
    }
    Target t = ParseTarget(req.target());
    auto token = t.query.find("token");
    Verdict v = Check(shared_->guard, req.method(), req, token == t.query.end() ? "" : token->second, ws);
    if (auto refusal = Refusal(shared_->guard, v, req)) return Write(std::move(*refusal), req);
    Reply r = Route(shared_->state, req, ws);
    switch (r.kind) {
      case Reply::Kind::kResponse:
        return Write(std::move(r.response), req);
      case Reply::Kind::kDelay:
        return StartDelay(std::move(r.delay), std::move(req));
      case Reply::Kind::kGroupDelay:
        return StartGroupDelay(std::move(r.group), std::move(req));
      case Reply::Kind::kStream:
        return HandOver(r.stream, std::move(req), ws);
    }
  }

  void StartDelay(DelayPlan plan, HttpRequest req) {
    stream_.expires_never();
    auto self = shared_from_this();
    std::string name = plan.name;
    RunDelayTest(shared_->state.view, plan, stream_.get_executor(),
                 [self, req = std::move(req), name](DelayResult res) {
                   self->shared_->state.history.Record(name, res.delay_ms);
                   if (res.outcome == DelayOutcome::kOk)
                     return self->Write(JsonResponse(200, {{"delay", res.delay_ms}}, req.version()), req);
                   if (res.outcome == DelayOutcome::kTimeout)
                     return self->Write(MessageResponse(504, "Timeout", req.version()), req);
                   self->Write(MessageResponse(503, "An error occurred in the delay test", req.version()), req);
                 });
  }

  // Every member at once; the answer waits for the last, which the plans' time-out bounds.
  void StartGroupDelay(GroupDelayPlan plan, HttpRequest req) {
    stream_.expires_never();
    struct Gather {
      size_t pending = 0;
      nlohmann::json delays = nlohmann::json::object();
    };
    auto g = std::make_shared<Gather>();
    g->pending = plan.members.size();
    auto self = shared_from_this();
    auto shared_req = std::make_shared<HttpRequest>(std::move(req));
    if (g->pending == 0) return Write(JsonResponse(200, g->delays, shared_req->version()), *shared_req);
    for (auto& member : plan.members) {
      std::string name = member.name;
      // Every test reports on this session's strand, so the gathering needs no lock.
      RunDelayTest(shared_->state.view, member, stream_.get_executor(), [self, g, shared_req, name](DelayResult res) {
        self->shared_->state.history.Record(name, res.delay_ms);
        if (res.outcome == DelayOutcome::kOk) g->delays[name] = res.delay_ms;
        if (--g->pending == 0) self->Write(JsonResponse(200, g->delays, shared_req->version()), *shared_req);
      });
    }
  }

  void HandOver(const StreamPlan& plan, HttpRequest req, bool ws) {
    stream_.expires_never();
    StartStream(shared_, plan, stream_.release_socket(), std::move(req), ws);
  }

  void Write(HttpResponse res, const HttpRequest& req) {
    if (aborted_) return;
    AddCors(shared_->guard, res, req);
    res.keep_alive(req.keep_alive());
    auto sp = std::make_shared<HttpResponse>(std::move(res));
    stream_.expires_after(kIdleTimeout);
    http::async_write(stream_, *sp, [self = shared_from_this(), sp](beast::error_code ec, size_t) {
      if (ec || !sp->keep_alive()) return self->Shut();
      self->Read();
    });
  }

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
