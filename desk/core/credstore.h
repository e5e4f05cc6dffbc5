// The token's home: the platform credential store (QtKeychain; on Windows the Credential Manager), with a
// memory-only fallback for runs where the store is unavailable. The token is never written to a file in the clear.
#pragma once

#include <QString>
#include <memory>
#include <optional>

namespace desk {

// One stored secret. Implementations block until done; called from any thread.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  struct Outcome {
    bool ok = false;
    bool not_found = false;  // read/remove: there was no entry (ok stays false for read)
    QString error;
  };
  virtual Outcome read(QString& secret) = 0;
  virtual Outcome write(const QString& secret) = 0;
  virtual Outcome remove() = 0;
};

// The platform store (service "Zintrail", key "token"). QtKeychain runs each job on a thread of its own,
// one job at a time process-wide, and needs a QCoreApplication; the Credential Manager answers at once.
std::unique_ptr<SecretStore> make_keychain_store(const QString& service = "Zintrail", const QString& key = "token");
// Replaces the process-wide store (tests); nullptr restores the platform one.
void set_secret_store(std::unique_ptr<SecretStore> store);

// The stored token, or nothing. A store failure is logged; the in-memory token of this run then counts.
std::optional<QString> cred_read_token();
// Stores the token; on failure logs that it is kept in memory for this run only. Returns whether stored.
bool cred_write_token(const QString& token);
// Removes the token from the store and from memory.
void cred_delete_token();

}  // namespace desk
