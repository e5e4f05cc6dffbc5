// The client's side of the backend's loopback control API, plus finding, starting and probing the backend.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <optional>
#include <utility>

namespace desk {

// Whether the listener at the other end of a control API connection may hear the client: its socket must
// belong to root/SYSTEM/Administrators, the packaged service's account or this user. "" to go on, else
// the text telling why nothing was sent. Every api_get and api_post asks it before sending a byte.
QString backend_listener_refusal(const QString& peer_ip, int peer_port, const QString& local_ip, int local_port);

// GET API_BASE+path; the decoded JSON object, or {"success": false, "error": text} on any failure.
QJsonObject api_get(const QString& path, double timeout_s = 8);
// POST API_BASE+path with `body` as JSON; same failure answer.
QJsonObject api_post(const QString& path, const QJsonObject& body = {}, double timeout_s = 60);

// Start/stop adapter. node_info is written by the connect/disconnect task and read after it reports.
class ApiClient {
 public:
  QJsonObject node_info;
  // POST /api/start (20 s) with mode, token and games when not empty; (success, error or message or "").
  std::pair<bool, QString> connect(const QString& mode, const QString& token = {}, const QJsonArray& games = {});
  // Empties node_info, POST /api/stop; whether "success" is true.
  bool disconnect();
};

// GET /api/status (3 s): the truth of "corvex"; false on any failure.
bool check_corvex();

// The backend executable next to the client (or in the macOS bundle, or where the Linux package installs
// it), or nothing. `client_exe` defaults to this process's executable.
std::optional<QString> _backend_exe_path(const QString& client_exe = {});
// The arguments the client starts `exe` with: none for a backend beside the client; an installed backend,
// whose own directory is read-only, gets a run directory of the user's ("-root" AUTH_DIR/backend).
QStringList backend_args(const QString& exe, const QString& client_exe = {});
// When nothing answers http://127.0.0.1:8090/api/status within 1.5 s, starts the backend. An answer (the
// installed system service, or a backend started earlier) means no second one is ever started.
void _ensure_backend();
// The same with an explicit probe URL, executable and arguments (tests); returns whether a start was issued.
bool ensure_backend_with(const QString& status_url, const std::optional<QString>& exe, const QStringList& args = {});

struct CompletedProcess {
  int returncode = 0;
  QString stdout_text;
  QString stderr_text;
};
// Runs the argument list hidden (CREATE_NO_WINDOW unless `creationflags` given); nothing on any failure
// and always nothing off Windows.
std::optional<CompletedProcess> run_hidden(const QStringList& command, std::optional<double> timeout_s = {},
                                           std::optional<unsigned> creationflags = {});
// Whether the client runs with administrator rights (Windows only).
bool is_admin();

}  // namespace desk
