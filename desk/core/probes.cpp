#include "probes.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>

#include "bridge.h"
#include "http.h"
#include "settings.h"

namespace desk {

namespace {

// The engine API's secret as the backend tells it. Each engine run draws a new one, so
// a 401 asks the backend again, once.
class EngineSecret {
 public:
  QByteArray get(bool fresh) {
    std::lock_guard lock(mu_);
    if (fresh || !known_) {
      secret_ = api_get("/api/clash_secret", 3).value("secret").toString().toUtf8();
      known_ = true;
    }
    return secret_;
  }

 private:
  std::mutex mu_;
  QByteArray secret_;
  bool known_ = false;
};

EngineSecret& engine_secret() {
  static EngineSecret s;
  return s;
}

HttpResult clash_request(const QString& path, double timeout_s, bool fresh_secret) {
  HttpRequest req;
  req.url = settings().CLASH_API + path;
  req.timeout_s = timeout_s;
  if (QByteArray secret = engine_secret().get(fresh_secret); !secret.isEmpty())
    req.headers.append(qMakePair(QByteArray("Authorization"), "Bearer " + secret));
  return http_request(req);
}

std::optional<QByteArray> clash_body(const QString& path, double timeout_s) {
  HttpResult res = clash_request(path, timeout_s, false);
  if (res.ok && res.status == 401) res = clash_request(path, timeout_s, true);
  if (!res.ok || res.status < 200 || res.status >= 300) return std::nullopt;
  return res.body;
}

// A missing field counts as 0, while a field of another type or a non-finite number gives nothing.
// Fractions are cut off: 12.9 becomes 12.
std::optional<qint64> whole_number(const QJsonValue& v) {
  if (v.isUndefined()) return 0;
  if (!v.isDouble()) return std::nullopt;
  double d = v.toDouble();
  if (!std::isfinite(d)) return std::nullopt;
  return static_cast<qint64>(d);
}

// Leaves out built-in names, groups and direct or reject entries, so that the delay is asked of
// real outbounds. An entry without a string "type" is kept.
bool skipped_proxy(const std::string& name, const nlohmann::ordered_json& value) {
  static const char* const names[] = {"GLOBAL", "DIRECT", "REJECT"};
  static const char* const types[] = {"Direct", "Reject", "Selector", "URLTest"};
  if (!value.is_object()) return true;
  for (const char* n : names)
    if (name == n) return true;
  auto type = value.find("type");
  if (type != value.end() && type->is_string())
    for (const char* t : types)
      if (type->get<std::string>() == t) return true;
  return false;
}

std::optional<int> delay_through_clash(const QString& name) {
  // The engine gets 2000 ms for its own test and the request around it 3 s, so the engine can
  // report its time-out before this side gives up.
  QString path = QString("/proxies/%1/delay?timeout=2000&url=%2").arg(name, settings().CHAN_URL);
  auto ans = _clash_get(path, 3);
  if (!ans || !ans->isObject()) return std::nullopt;
  QJsonValue delay = ans->toObject().value("delay");
  // Only whole numbers pass: 85 is taken, 85.5 is not.
  if (!delay.isDouble() || delay.toDouble() != std::floor(delay.toDouble())) return std::nullopt;
  return static_cast<int>(delay.toDouble());
}

std::optional<int> connect_delay() {
  FixedAddresses at = fixed_addresses();
  double ms = tcp_connect_ms(at.inbound_host, at.inbound_port, 2);
  if (ms < 0) return std::nullopt;
  return static_cast<int>(ms);
}

}  // namespace

std::optional<QJsonValue> _clash_get(const QString& path, double timeout_s) {
  auto body = clash_body(path, timeout_s);
  if (!body) return std::nullopt;
  QJsonParseError perr;
  QJsonDocument doc = QJsonDocument::fromJson(*body, &perr);
  if (perr.error != QJsonParseError::NoError) return std::nullopt;
  return doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array());
}

std::pair<std::optional<qint64>, std::optional<qint64>> _clash_traffic_totals() {
  auto ans = _clash_get("/connections", 2);
  if (!ans || !ans->isObject()) return {};
  auto up = whole_number(ans->toObject().value("uploadTotal"));
  auto down = whole_number(ans->toObject().value("downloadTotal"));
  // Both totals or neither, so a caller never pairs a real figure with a missing one.
  if (!up || !down) return {};
  return {up, down};
}

QStringList _clash_proxy_names() {
  // Qt's JSON objects sort their keys; the answer's order matters here, so read it with an ordered parser.
  auto body = clash_body("/proxies", 2);
  if (!body) return {};
  auto doc = nlohmann::ordered_json::parse(body->constData(), body->constData() + body->size(), nullptr, false);
  if (!doc.is_object()) return {};
  auto proxies = doc.find("proxies");
  if (proxies == doc.end() || !proxies->is_object()) return {};
  QStringList names, preferred;
  for (const auto& [name, value] : proxies->items()) {
    if (skipped_proxy(name, value)) continue;
    names << QString::fromStdString(name);
    if (name == "wg-server" || name == "ss-out") preferred << names.last();
  }
  QStringList chosen = preferred.isEmpty() ? names : preferred;
  // When a preferred name is present the others are dropped entirely, not just moved back. The cap
  // of three bounds how many delay requests _clash_delay makes in a row.
  return chosen.mid(0, 3);
}

std::optional<int> _clash_delay() {
  bool local = settings().LOCAL_TEST_MODE;
  // Local test mode measures the proxied request first and, if the named outbounds fail too, tries
  // it once more below. It never falls back to the bare TCP connect, which only shows that the
  // port accepts connections.
  if (local)
    if (auto d = _proxy_request_delay()) return d;
  for (const auto& name : _clash_proxy_names())
    if (auto d = delay_through_clash(name)) return d;
  if (auto d = _proxy_request_delay()) return d;
  if (local) return std::nullopt;
  return connect_delay();
}

std::optional<int> _proxy_request_delay(double timeout_s) {
  FixedAddresses at = fixed_addresses();
  QString proxy = QString("http://%1:%2").arg(at.inbound_host).arg(at.inbound_port);
  return proxy_request_delay_via(proxy, settings().CHAN_URL, timeout_s);
}

std::optional<int> proxy_request_delay_via(const QString& proxy, const QString& url, double timeout_s) {
  HttpRequest req;
  req.url = url;
  req.proxy = proxy;
  req.timeout_s = timeout_s;
  req.max_body = 1;  // the first byte of the answer is all the measure needs
  req.stop_at_max = true;
  req.headers = {{"User-Agent", "Zintrail-Delay/1.0"}, {"Connection", "close"}};
  auto start = std::chrono::steady_clock::now();
  HttpResult res = http_request(req);
  auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  int ms = static_cast<int>(elapsed);
  // A time-out still counts as a measurement, at least 1 so that it differs from the 0 shown for
  // no value.
  if (res.timed_out) return std::clamp(ms, 1, 99999);
  // Statuses below 400, redirects included, prove that the route answered.
  if (!res.ok || res.status >= 400) return std::nullopt;
  return std::max(ms, 0);
}

int _display_delay_ms(const QVariant& value) {
  if (!value.isValid() || value.isNull()) return 0;
  bool ok = false;
  double d = value.toDouble(&ok);
  if (!ok || !std::isfinite(d)) return 0;
  // The clamp comes before the cast because converting a double outside the range of int is
  // undefined: 1e12 becomes 1000000000, and -5 ends as 0.
  return std::max(0, static_cast<int>(std::clamp(d, -1e9, 1e9)));
}

int _display_delay_ms(std::optional<int> value) { return value ? std::max(0, *value) : 0; }

QStringList _test_games_running() {
  QString process = settings().TEST_GAME_PROCESS;
  auto run = run_hidden({"tasklist", "/FI", QString("IMAGENAME eq %1").arg(process), "/NH"}, 3);
  if (!run || !tasklist_shows(*run, process)) return {};
  return {process};
}

bool tasklist_shows(const CompletedProcess& run, const QString& process) {
  // The comparison ignores case, as Windows does for file names. The exit code alone is not
  // enough, since tasklist also returns 0 when nothing matches the filter.
  return run.returncode == 0 && run.stdout_text.toLower().contains(process.toLower());
}

}  // namespace desk
