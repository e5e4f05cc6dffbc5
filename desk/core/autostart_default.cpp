// Every platform but Windows: there is no Run key; autostart uses files there (autostart.cpp).
#include "autostart_os.h"

namespace desk::os {

std::optional<std::string> run_key_get(const std::string&) { return std::nullopt; }

bool run_key_set(const std::string&, const std::string&, std::string& error) {
  error = "not Windows";
  return false;
}

bool run_key_delete(const std::string&, std::string&) { return true; }

}  // namespace desk::os
