// The real stack behind the window for end-to-end tests, beside a WireGuard relay (relay_fixture.h): the
// service stand-in (zt-devservice) on an ephemeral loopback port that hands that relay to new devices, and a
// real ZintrailServer (not simulated) on an ephemeral control port. The engine inside the backend still
// listens on its fixed ports (2080, 9090), so tests using it hold the "engine_ports" resource lock under
// ctest. Every wait is bounded; every child is killed on destruction.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <atomic>
#include <thread>

#include "relay_fixture.h"

namespace e2e {

// Paths handed in by the build through the environment; empty when missing.
QString source_dir();
QString server_bin();
QString devservice_bin();

class ServiceStandIn {
 public:
  // The demo configuration plus `extra_games`, with the relay's parameters and add-peer command.
  ServiceStandIn(const zt::relay::Relay& relay, const QJsonArray& extra_games);
  ~ServiceStandIn();
  bool ok() const { return port_ > 0; }
  QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }
  QString output();

 private:
  QTemporaryDir dir_;
  QProcess proc_;
  int port_ = 0;
};

class Backend {
 public:
  // `service` names the remote service's base URL (the backend's -worker flag); empty keeps the built-in.
  explicit Backend(const QString& service = {});
  ~Backend();
  bool ok() const { return ok_; }
  QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }
  QJsonObject call(const QByteArray& method, const QString& path, const QJsonObject& body = {},
                   double timeout_s = 40) const;
  QString log() const { return call("GET", "/api/log").value("log").toString(); }

 private:
  QTemporaryDir dir_;
  QProcess proc_;
  int port_ = 0;
  bool ok_ = false;
};

// Repeated curl downloads through a proxy until destroyed (each one bounded); counts the successful ones.
class TrafficLoop {
 public:
  TrafficLoop(const QString& proxy, const QString& url);
  ~TrafficLoop();
  int completed() const { return completed_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> completed_{0};
  std::thread thread_;
};

// A free loopback TCP port (bound, then released).
int free_port();
// Whether something accepts TCP connections on 127.0.0.1:port.
bool listening(int port);

}  // namespace e2e
