// The client log "zintrail-desk.log" in the data directory: one "[HH:MM:SS] message" line per call.
#pragma once

#include <QString>

namespace desk {

// Appends one line; never fails towards the caller, safe from any thread.
void log_msg(const QString& message);

// The log's generations, as the backend keeps its own: a log above this size at the client's first line of a run
// becomes ".1" (the earlier ".1" becomes ".2", the earlier ".2" is gone). A file of exactly this size stays.
inline constexpr qint64 LOG_ROTATE_ABOVE = 8LL << 20;
void rotate_log_if_oversize(const QString& path, qint64 limit = LOG_ROTATE_ABOVE);

// Registers a secret (the token) that must never reach the log: every later line has it masked.
void log_register_secret(const QString& secret);

}  // namespace desk
