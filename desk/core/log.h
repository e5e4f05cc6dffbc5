// The client log "zintrail-desk.log" in the data directory: one "[HH:MM:SS] message" line per call.
#pragma once

#include <QString>

namespace desk {

// Appends one line; never fails towards the caller, safe from any thread.
void log_msg(const QString& message);

// Registers a secret (the token) that must never reach the log: every later line has it masked.
void log_register_secret(const QString& secret);

}  // namespace desk
