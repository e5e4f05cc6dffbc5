// The process-wide store and this run's in-memory fallback; the store itself is the platform's
// (credstore_keychain_*.cpp).
#include "credstore.h"

#include <mutex>

#include "log.h"

namespace desk {

namespace {

std::mutex g_mu;  // serialises store jobs and guards the slots below
std::unique_ptr<SecretStore> g_store;
std::optional<QString> g_memory_token;  // this run's token when the store cannot keep it

SecretStore& store() {
  if (!g_store) g_store = make_keychain_store();
  return *g_store;
}

void log_unavailable(const QString& what, const QString& error) {
  log_msg(QString("凭据存储不可用 (%1: %2), token 仅保存在本次运行的内存中, 不写入磁盘").arg(what, error));
}

}  // namespace

void set_secret_store(std::unique_ptr<SecretStore> s) {
  std::lock_guard lock(g_mu);
  g_store = std::move(s);
  g_memory_token.reset();
}

std::optional<QString> cred_read_token() {
  std::lock_guard lock(g_mu);
  QString secret;
  auto out = store().read(secret);
  if (out.ok && !secret.isEmpty()) return secret;
  if (!out.ok && !out.not_found) log_unavailable("读取", out.error);
  return g_memory_token;
}

bool cred_write_token(const QString& token) {
  std::lock_guard lock(g_mu);
  g_memory_token = token;
  auto out = store().write(token);
  if (!out.ok) log_unavailable("保存", out.error);
  return out.ok;
}

void cred_delete_token() {
  std::lock_guard lock(g_mu);
  g_memory_token.reset();
  auto out = store().remove();
  if (!out.ok && !out.not_found) log_unavailable("删除", out.error);
}

}  // namespace desk
