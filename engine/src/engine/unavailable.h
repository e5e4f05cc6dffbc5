// Stand-ins for parts this build does not carry yet: they construct, and Start fails with a clear text.
#pragma once

#include "engine/inbound.h"
#include "engine/outbound.h"

#include <string>

namespace corvex {

// Outbound that can be built and listed but carries no traffic: Start and ListenUdp return why_ as
// their error, while DialTcp reports a generic error code through its handler, because a
// DialHandler takes an error code rather than a text.
class UnavailableOutbound : public Outbound {
 public:
  UnavailableOutbound(std::string tag, std::string kind, std::string clash_type, std::string why)
      : tag_(std::move(tag)), kind_(std::move(kind)), clash_type_(std::move(clash_type)), why_(std::move(why)) {}
  const std::string& Tag() const override { return tag_; }
  std::string Kind() const override { return kind_; }
  std::string ClashType() const override { return clash_type_; }
  Status Start() override { return Error{why_}; }
  void DialTcp(const Destination&, Executor ex, DialHandler handler) override;
  Result<std::unique_ptr<PacketConn>> ListenUdp(Executor) override { return Error{why_}; }

 private:
  std::string tag_, kind_, clash_type_, why_;
};

// Inbound counterpart: it still answers with its configured tag and kind, so whoever starts it can
// tell which inbound failed, and Start returns why_.
class UnavailableInbound : public Inbound {
 public:
  UnavailableInbound(std::string tag, std::string kind, std::string why)
      : tag_(std::move(tag)), kind_(std::move(kind)), why_(std::move(why)) {}
  const std::string& Tag() const override { return tag_; }
  std::string Kind() const override { return kind_; }
  Status Start() override { return Error{why_}; }

 private:
  std::string tag_, kind_, why_;
};

// Needs no tag or kind, so the reason that Start returns is its whole state.
class UnavailableService : public Service {
 public:
  explicit UnavailableService(std::string why) : why_(std::move(why)) {}
  Status Start() override { return Error{why_}; }

 private:
  std::string why_;
};

}  // namespace corvex
