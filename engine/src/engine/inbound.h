// Inbounds accept client traffic and hand every connection to the Dispatcher; services are other
// long-running parts of an engine (the Clash API server, the resolved service).
#pragma once

#include <cstddef>
#include <string>

#include "engine/lifecycle.h"

namespace corvex {

class Inbound : public Lifecycle {
 public:
  virtual const std::string& Tag() const = 0;
  // The kind as the document names it ("mixed", "tun", "direct").
  virtual std::string Kind() const = 0;
  // Asks every connection it accepted and still carries to end; the engine calls it before Close,
  // while its threads still run. Connections Close would end just as well need nothing here.
  virtual void EndConnections() {}
  // How many of those are still open.
  virtual size_t OpenConnections() const { return 0; }
};

class Service : public Lifecycle {};

}  // namespace corvex
