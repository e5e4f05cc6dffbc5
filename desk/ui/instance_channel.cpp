#include "instance_channel.h"

#include <QCryptographicHash>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QWidget>

#include "files.h"
#include "log.h"

namespace zdesk {

namespace {

constexpr const char* kRaise = "raise\n";
constexpr const char* kDone = "ok\n";

}  // namespace

InstanceChannel::InstanceChannel(QObject* parent) : QObject(parent), _server(new QLocalServer(this)) {
  // Only this user may connect (the socket file's mode on Unix, the pipe's ACL on Windows).
  _server->setSocketOptions(QLocalServer::UserAccessOption);
  connect(_server, &QLocalServer::newConnection, this, &InstanceChannel::_serve_one);
}

QString InstanceChannel::server_name() {
  const QByteArray dir = QDir(desk::AUTH_DIR()).absolutePath().toUtf8();
  // The hash turns a path of any length into 16 hex digits that are valid in a socket name.
  return "zintrail-desk-" + QCryptographicHash::hash(dir, QCryptographicHash::Sha256).toHex().left(16);
}

bool InstanceChannel::listen() {
  QLocalServer::removeServer(server_name());
  if (_server->listen(server_name())) return true;
  desk::log_msg(QStringLiteral("单实例通道无法监听: %1").arg(_server->errorString()));
  return false;
}

void InstanceChannel::_serve_one() {
  while (QLocalSocket* sock = _server->nextPendingConnection()) {
    connect(sock, &QLocalSocket::disconnected, sock, &QObject::deleteLater);
    connect(sock, &QLocalSocket::readyRead, this, [this, sock] {
      if (!sock->canReadLine()) {
        if (sock->bytesAvailable() > 64) sock->abort();  // not one of ours
        return;
      }
      if (sock->readLine(64) == kRaise) {
        if (_raise) _raise();
        sock->write(kDone);
        sock->flush();
      }
      sock->disconnectFromServer();
    });
  }
}

bool InstanceChannel::ask_running_client_to_raise(int timeout_ms) {
  QLocalSocket sock;
  sock.connectToServer(server_name());
  if (!sock.waitForConnected(timeout_ms)) return false;
  sock.write(kRaise);
  if (!sock.waitForBytesWritten(timeout_ms)) return false;
  // The timeout applies to each wait, not to the whole exchange.
  while (!sock.canReadLine()) {
    if (!sock.waitForReadyRead(timeout_ms)) return false;
  }
  return sock.readLine(64) == kDone;
}

void raise_window(QWidget* w) {
  if (!w) return;
  w->show();
  // Clears only the minimised flag, so a maximised window stays maximised.
  w->setWindowState((w->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  w->raise();
  w->activateWindow();
}

}  // namespace zdesk
