// Placeholder until the canonical writer lands: nlohmann's own compact form with invalid UTF-8 replaced.
#include "jsonw.h"

namespace zt {

std::string marshalCanonical(const nlohmann::json& doc) {
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zt
