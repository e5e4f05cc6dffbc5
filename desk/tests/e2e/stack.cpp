#include "stack.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <chrono>

#include "http.h"

extern char** environ;

namespace e2e {

namespace {

QString env_path(const char* name) { return qEnvironmentVariable(name); }

// Polls `done` every 50 ms for up to `ms`; the processes here need no event loop.
template <typename F>
bool poll_until(F done, int ms) {
  // Only the sleeps count towards `ms`: 10000 gives 200 rounds of 50 ms, and time spent inside
  // `done` comes on top.
  for (int waited = 0; waited < ms; waited += 50) {
    if (done()) return true;
    QThread::msleep(50);
  }
  // One more look after the last sleep, so a condition met during it still counts.
  return done();
}

// The environment of a backend started by hand: none of the switches that would make it simulate or
// run offline, and no proxy variables.
QProcessEnvironment backend_environment() {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const char* name : {"ZDESK_SIMULATE", "ZDESK_LOCAL_CFG", "WA_TOKEN", "ZT_TUNNEL", "http_proxy", "https_proxy",
                           "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    env.remove(name);
  }
  return env;
}

// Asks first, so the child can shut down in order, and kills it only after 5 seconds without an
// exit. The second wait collects the killed child before its QProcess is destroyed.
void stop_process(QProcess& proc) {
  if (proc.state() == QProcess::NotRunning) return;
  proc.terminate();
  if (!proc.waitForFinished(5000)) {
    proc.kill();
    proc.waitForFinished(5000);
  }
}

}  // namespace

QString source_dir() { return env_path("ZT_SOURCE_DIR"); }
QString server_bin() { return env_path("ZT_SERVER_BIN"); }
QString devservice_bin() { return env_path("ZT_DEVSERVICE_BIN"); }

int free_port() {
  // Port 0 lets the system choose; the listener closes when `s` goes out of scope, which frees the
  // number for the child.
  QTcpServer s;
  s.listen(QHostAddress::LocalHost, 0);
  return s.serverPort();
}

bool listening(int port) {
  QTcpSocket s;
  s.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
  return s.waitForConnected(500);
}

// --- Service stand-in ---

ServiceStandIn::ServiceStandIn(const zt::relay::Relay& relay, const QJsonArray& extra_games) {
  QFile demo(source_dir() + "/tools/devservice/demo.json");
  // Leaving early keeps port_ at 0, so ok() is false and no child has been started.
  if (!demo.open(QIODevice::ReadOnly)) return;
  QJsonObject cfg = QJsonDocument::fromJson(demo.readAll()).object();
  QJsonArray games = cfg.value("games").toArray();
  for (const auto& g : extra_games) games.append(g);
  cfg.insert("games", games);
  const QString cfg_path = dir_.filePath("service.json");
  const QString port_file = dir_.filePath("service.port");
  QFile out(cfg_path);
  if (!out.open(QIODevice::WriteOnly)) return;
  out.write(QJsonDocument(cfg).toJson());
  // Closed before the child starts, so the whole configuration is on disk when it is read.
  out.close();
  proc_.setProcessChannelMode(QProcess::MergedChannels);
  QStringList args = {"--config", cfg_path, "--port", "0", "--port-file", port_file};
  for (const std::string& flag : relay.DevServiceFlags()) args << QString::fromStdString(flag);
  proc_.start(devservice_bin(), args);
  poll_until(
      [&] {
        QFile f(port_file);
        // An absent or empty file leaves port_ at 0 and the polling goes on; a child that has
        // exited ends the wait at once.
        if (f.open(QIODevice::ReadOnly)) port_ = f.readAll().trimmed().toInt();
        return port_ > 0 || proc_.state() == QProcess::NotRunning;
      },
      10000);
}

// The child is stopped before the members go, so dir_ is removed only after the process using it.
ServiceStandIn::~ServiceStandIn() { stop_process(proc_); }

// Reading drains the buffer: a second call returns only what arrived since.
QString ServiceStandIn::output() { return QString::fromUtf8(proc_.readAll()); }

// --- Backend ---

Backend::Backend(const QString& service) {
  QFile::copy(source_dir() + "/packaging/zt-core-tun.json", dir_.filePath("zt-core-tun.json"));
  port_ = free_port();
  proc_.setProcessEnvironment(backend_environment());
  proc_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  proc_.setStandardOutputFile(QProcess::nullDevice());
  QStringList args{"-root", dir_.path(), "-addr", QStringLiteral("127.0.0.1:%1").arg(port_)};
  if (!service.isEmpty()) args << "-worker" << service;
  proc_.start(server_bin(), args);
  ok_ = poll_until(
      [&] {
        // An exited child also ends the wait, so a failed start does not cost the full 15 seconds.
        // The 1 second limit keeps one unanswered call from using up the wait.
        return proc_.state() == QProcess::NotRunning || call("GET", "/api/status", {}, 1).value("success").toBool();
      },
      15000);
  // Sorts out the case above where the polling ended because the process had exited.
  ok_ = ok_ && proc_.state() != QProcess::NotRunning;
}

Backend::~Backend() { stop_process(proc_); }

// `body` is sent for POST only. A transport failure yields an object holding just
// "transport_error", and a reply that is not a JSON object yields an empty one, so in both cases
// value("success").toBool() is false.
QJsonObject Backend::call(const QByteArray& method, const QString& path, const QJsonObject& body,
                          double timeout_s) const {
  desk::HttpRequest req;
  req.method = method;
  req.url = base() + path;
  req.timeout_s = timeout_s;
  if (method == "POST") {
    req.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
    req.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
  }
  const desk::HttpResult res = desk::http_request(req);
  if (!res.ok) return {{"transport_error", res.error}};
  return QJsonDocument::fromJson(res.body).object();
}

// --- Traffic ---

TrafficLoop::TrafficLoop(const QString& proxy, const QString& url) {
  thread_ = std::thread([this, proxy, url] {
    // These strings live as long as the thread's loop, because argv below keeps bare pointers into
    // them.
    const std::string p = proxy.toStdString(), u = url.toStdString();
    while (!stop_) {
      // curl, not this process, is the game: the service's game list names it with the page's port. A plain
      // spawn, since QProcess wants a Qt thread; curl's own -m bounds each run.
      const char* argv[] = {"curl", "-s", "-m", "5", "-o", "/dev/null", "-x", p.c_str(), u.c_str(), nullptr};
      pid_t pid = 0;
      int status = 0;
      // Counts a run only if curl was spawned, was reaped, exited normally and returned 0.
      if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char* const*>(argv), environ) == 0 &&
          waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        completed_++;
      }
      // Pauses about 200 ms between downloads, in slices of 50 ms so that a stop is noticed
      // quickly.
      for (int i = 0; i < 4 && !stop_; i++) QThread::msleep(50);
    }
  });
}

// The flag must be set before the join, or the loop would never end. The join can take as long as
// the curl run in progress, which -m limits to 5 seconds.
TrafficLoop::~TrafficLoop() {
  stop_ = true;
  thread_.join();
}

}  // namespace e2e
