#include "bridge.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>

#include "files.h"
#include "http.h"
#include "platform.h"
#include "platform/peer.h"
#include "settings.h"

namespace desk {

namespace {

QJsonObject failure(const QString& error) { return QJsonObject{{"success", false}, {"error", error}}; }

// The user reads these: the client's own words, not the HTTP library's.
QJsonObject decode_answer(const HttpResult& res) {
  if (!res.ok && res.peer_refused) return failure(res.error);  // already the client's own words: who listens
  if (!res.ok && res.timed_out) return failure(QStringLiteral("后端服务响应超时"));
  if (!res.ok) return failure(QStringLiteral("无法连接后端服务 (ZintrailServer 未运行?)"));
  if (res.status < 200 || res.status >= 300) return failure(QStringLiteral("后端服务出错: HTTP %1").arg(res.status));
  QJsonParseError perr;
  QJsonDocument doc = QJsonDocument::fromJson(res.body, &perr);
  if (perr.error != QJsonParseError::NoError || !doc.isObject()) {
    return failure(QStringLiteral("后端服务的应答无法识别 (不是 JSON 对象)"));
  }
  return doc.object();
}

QString client_exe_path(const QString& given) {
  if (!given.isEmpty()) return QFileInfo(given).absoluteFilePath();
  if (QCoreApplication::instance()) return QCoreApplication::applicationFilePath();
  return {};
}

bool is_regular_file(const QString& path) {
  QFileInfo info(path);
  return info.exists() && info.isFile();
}

// Where the package installs the backend, relative to the client's directory; empty where the layout keeps
// the two together.
QString installed_backend(const QDir& client_dir) {
  const QString rel = QStringLiteral(ZT_CLIENT_BACKEND_REL);
  if (rel.isEmpty()) return {};
  // cleanPath folds any ".." in the relative part, which lets backend_args compare the result as
  // plain text.
  return QDir::cleanPath(client_dir.filePath(rel + "/ZintrailServer"));
}

HttpRequest backend_request(const QString& path, double timeout_s) {
  HttpRequest req;
  req.url = settings().API_BASE + path;
  req.timeout_s = timeout_s;
  req.check_peer = backend_listener_refusal;
  return req;
}

}  // namespace

QString backend_listener_refusal(const QString& peer_ip, int peer_port, const QString& local_ip, int local_port) {
  zt::PeerLookup who = zt::peerLookupSlot()({local_ip.toStdString(), static_cast<std::uint16_t>(local_port),
                                             peer_ip.toStdString(), static_cast<std::uint16_t>(peer_port)});
  QString where = QString("%1:%2").arg(peer_ip).arg(peer_port);
  if (!who.account)
    return QString("无法确认 %1 上的后端属于谁 (%2), 未发送任何请求").arg(where, QString::fromStdString(who.error));
  if (!zt::mayReceiveToken(*who.account))
    return QString("%1 上监听的程序属于 %2, 不是本机服务、管理员或你自己, 未发送任何请求")
        .arg(where, QString::fromStdString(who.account->name));
  return {};
}

QJsonObject api_get(const QString& path, double timeout_s) {
  return decode_answer(http_request(backend_request(path, timeout_s)));
}

QJsonObject api_post(const QString& path, const QJsonObject& body, double timeout_s) {
  HttpRequest req = backend_request(path, timeout_s);
  req.method = "POST";
  req.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
  req.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
  return decode_answer(http_request(req));
}

std::pair<bool, QString> ApiClient::connect(const QString& mode, const QString& token, const QJsonArray& games) {
  QJsonObject body{{"mode", mode}};
  if (!token.isEmpty()) body.insert("token", token);
  if (!games.isEmpty()) body.insert("games", games);
  QJsonObject ans = api_post("/api/start", body, 20);
  QJsonValue node = ans.value("node");
  // An answer without a node object empties node_info, so details of an earlier connection do not
  // linger after a failed start.
  node_info = node.isObject() ? node.toObject() : QJsonObject{};
  QString error = ans.value("error").toString();
  QString message = ans.value("message").toString();
  return {ans.value("success").toBool(false), !error.isEmpty() ? error : message};
}

bool ApiClient::disconnect() {
  // Cleared before the request, so it is empty even while the stop is pending or after it fails.
  node_info = QJsonObject{};
  return api_post("/api/stop").value("success").toBool(false);
}

bool check_corvex() { return api_get("/api/status", 3).value("corvex").toBool(false); }

std::optional<QString> _backend_exe_path(const QString& client_exe) {
  QString exe = client_exe_path(client_exe);
  if (exe.isEmpty()) return std::nullopt;
  QDir dir = QFileInfo(exe).absoluteDir();
  QStringList candidates;
  if (os::is_windows()) {
    candidates << dir.filePath("ZintrailServer.exe");
  } else {
    if (dir.dirName() == "MacOS") {
      // absolutePath of the directory itself yields its parent: /A.app/Contents/MacOS gives
      // /A.app/Contents.
      QString contents = QFileInfo(dir.absolutePath()).absolutePath();
      candidates << contents + "/ZintrailServer" << contents + "/Resources/ZintrailServer"
                 << contents + "/Resources/_internal/ZintrailServer";
    }
    candidates << dir.filePath("ZintrailServer");
    if (QString installed = installed_backend(dir); !installed.isEmpty()) candidates << installed;
  }
  // List order is priority: the first regular file wins, and a directory of the same name is
  // passed over.
  for (const auto& c : candidates)
    if (is_regular_file(c)) return QDir::cleanPath(c);
  return std::nullopt;
}

QStringList backend_args(const QString& exe, const QString& client_exe) {
  QString client = client_exe_path(client_exe);
  if (client.isEmpty()) return {};
  QString installed = installed_backend(QFileInfo(client).absoluteDir());
  // Both sides are absolute and cleaned by now, so comparing text is enough to recognise the
  // installed backend.
  if (installed.isEmpty() || QDir::cleanPath(QFileInfo(exe).absoluteFilePath()) != installed) return {};
  return {"-root", AUTH_DIR() + "/backend"};
}

bool ensure_backend_with(const QString& status_url, const std::optional<QString>& exe, const QStringList& args) {
  HttpRequest probe;
  probe.url = status_url;
  probe.timeout_s = 1.5;
  HttpResult res = http_request(probe);
  // Looser than decode_answer: a redirect also proves that something is serving, while a 404 or
  // 503 leads on to a start.
  if (res.ok && res.status >= 200 && res.status < 400) return false;
  if (!exe) return false;
  std::vector<std::string> argv;
  for (int i = 0; i < args.size(); ++i) {
    argv.push_back(args[i].toStdString());
    // The run directory must exist before the backend opens its log there.
    if (args[i] == "-root" && i + 1 < args.size()) QDir().mkpath(args[i + 1]);
  }
  return os::start_backend(exe->toStdString(), argv);
}

void _ensure_backend() {
  auto exe = _backend_exe_path();
  // Without an executable the probe still runs, but nothing is started.
  ensure_backend_with(fixed_addresses().backend_status_url, exe, exe ? backend_args(*exe) : QStringList{});
}

std::optional<CompletedProcess> run_hidden(const QStringList& command, std::optional<double> timeout_s,
                                           std::optional<unsigned> creationflags) {
  std::vector<std::string> argv;
  for (const auto& a : command) argv.push_back(a.toStdString());
  auto run = os::run_hidden(argv, timeout_s, creationflags.value_or(CREATE_NO_WINDOW));
  // A non-zero exit code still counts as a result and reaches the caller in returncode.
  if (!run) return std::nullopt;
  return CompletedProcess{run->exit_code, QString::fromUtf8(run->out), QString::fromUtf8(run->err)};
}

bool is_admin() { return os::is_admin(); }

}  // namespace desk
