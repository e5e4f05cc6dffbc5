#include "options/kinds.h"

#include "options/netaddr.h"
#include "options/reader.h"

namespace corvex {

namespace {

// Last step of each parser: Finish reports the recorded error, or a member nobody asked for, and
// only a clean result is handed on as the base type.
template <typename T>
Result<std::shared_ptr<TypedOptions>> Done(ObjectReader& r, std::shared_ptr<T> o) {
  if (auto st = r.Finish(); !st) return st.error();
  return std::shared_ptr<TypedOptions>(std::move(o));
}

// The type was already used to choose the parser, but it must be read here too, or Finish would
// call it an unknown field.
void Head(ObjectReader& r, TypedOptions& o) {
  r.Str("type", &o.type);
  r.Str("tag", &o.tag);
}

void CheckIp(ObjectReader& r, const char* key, const std::string& value) {
  if (!ParseIp(value)) r.Fail(key, "expected an IP address, got \"" + value + "\"");
}

void CheckPrefixes(ObjectReader& r, const char* key, const std::vector<std::string>& list) {
  for (size_t i = 0; i < list.size(); ++i)
    if (!IpPrefix::Parse(list[i]))
      r.FailPath(IndexPath(JoinPath(r.path(), key), i), "invalid prefix \"" + list[i] + "\"");
}

void Listen(ObjectReader& r, std::string* listen, uint16_t* port) {
  r.Str("listen", listen);
  r.U16("listen_port", port);
  // Checks the value in effect, so a default is tested too when "listen" is absent.
  if (!r.failed()) CheckIp(r, "listen", *listen);
}

}  // namespace

Result<std::shared_ptr<TypedOptions>> ParseTunInbound(const json& obj, const std::string& path) {
  auto o = std::make_shared<TunInboundOptions>();
  ObjectReader r(obj, path);
  Head(r, *o);
  r.Str("interface_name", &o->interface_name);
  r.StrList("address", &o->address);
  r.U32("mtu", &o->mtu);
  r.Bool("auto_route", &o->auto_route);
  r.Bool("strict_route", &o->strict_route);
  r.Str("stack", &o->stack);
  CheckPrefixes(r, "address", o->address);
  // The bounds are inclusive: 576 and 65535 pass, 575 and 65536 do not.
  if (!r.failed() && (o->mtu < 576 || o->mtu > 65535)) r.Fail("mtu", "out of range (576-65535)");
  return Done(r, o);
}

Result<std::shared_ptr<TypedOptions>> ParseMixedInbound(const json& obj, const std::string& path) {
  auto o = std::make_shared<MixedInboundOptions>();
  ObjectReader r(obj, path);
  Head(r, *o);
  Listen(r, &o->listen, &o->listen_port);
  return Done(r, o);
}

Result<std::shared_ptr<TypedOptions>> ParseDirectInbound(const json& obj, const std::string& path) {
  auto o = std::make_shared<DirectInboundOptions>();
  ObjectReader r(obj, path);
  Head(r, *o);
  Listen(r, &o->listen, &o->listen_port);
  r.Str("network", &o->network);
  r.Str("override_address", &o->override_address);
  r.U16("override_port", &o->override_port);
  // An empty network is accepted and means that neither protocol was singled out in the document.
  if (!r.failed() && !o->network.empty() && o->network != "tcp" && o->network != "udp")
    r.Fail("network", "expected \"tcp\" or \"udp\"");
  // Only presence is tested here; the text is not parsed as an IP address.
  if (!r.failed() && o->override_address.empty()) r.Fail("override_address", "required");
  return Done(r, o);
}

Result<std::shared_ptr<TypedOptions>> ParseDirectOutbound(const json& obj, const std::string& path) {
  auto o = std::make_shared<DirectOutboundOptions>();
  ObjectReader r(obj, path);
  Head(r, *o);
  r.Str("bind_interface", &o->bind_interface);
  return Done(r, o);
}

namespace {
void CheckKey(ObjectReader& r, const char* key, const std::string& value, bool optional) {
  // An empty optional key counts as not given. A required key falls through, and the length test
  // in ParseKey32 refuses the empty text.
  if (value.empty() && optional) return;
  if (!ParseKey32(value)) r.Fail(key, "expected a Base64 key of 32 bytes");  // never echo the key
}

// Reads one peer with its own reader, whose error is passed to the outer one. The returned value
// may be half filled after a failure, which does no harm because the outer reader has then failed
// and the whole endpoint is dropped.
WireGuardPeerOptions ParsePeer(ObjectReader& outer, const json& obj, const std::string& path) {
  WireGuardPeerOptions p;
  ObjectReader r(obj, path);
  r.Str("address", &p.address);
  r.U16("port", &p.port);
  r.Str("public_key", &p.public_key);
  r.Str("pre_shared_key", &p.pre_shared_key);
  r.StrList("allowed_ips", &p.allowed_ips);
  r.U32("persistent_keepalive_interval", &p.persistent_keepalive_interval);
  if (!r.failed()) CheckKey(r, "public_key", p.public_key, false);
  if (!r.failed()) CheckKey(r, "pre_shared_key", p.pre_shared_key, true);
  if (!r.failed()) CheckPrefixes(r, "allowed_ips", p.allowed_ips);
  if (!r.failed() && p.address.empty()) r.Fail("address", "required");
  // Port 0 stands for "not given", so writing 0 explicitly is refused as well.
  if (!r.failed() && p.port == 0) r.Fail("port", "required");
  // The message already starts with the full path, such as "endpoints[0].peers[1].port", so an
  // empty path is given to avoid a second prefix.
  if (auto st = r.Finish(); !st) outer.FailPath("", st.error().message);
  return p;
}
}  // namespace

Result<std::shared_ptr<TypedOptions>> ParseWireGuardEndpoint(const json& obj, const std::string& path) {
  auto o = std::make_shared<WireGuardEndpointOptions>();
  ObjectReader r(obj, path);
  Head(r, *o);
  r.U32("mtu", &o->mtu);
  r.StrList("address", &o->address);
  r.Str("private_key", &o->private_key);
  r.U16("listen_port", &o->listen_port);
  // Array stops at the first peer whose error reaches r, so later peers are not read.
  r.Array("peers", [&](const json& p, const std::string& pp) { o->peers.push_back(ParsePeer(r, p, pp)); });
  if (!r.failed() && (o->mtu < 576 || o->mtu > 65535)) r.Fail("mtu", "out of range (576-65535)");
  if (!r.failed()) CheckPrefixes(r, "address", o->address);
  if (!r.failed() && o->address.empty()) r.Fail("address", "required");
  if (!r.failed()) CheckKey(r, "private_key", o->private_key, false);
  if (!r.failed() && o->peers.empty()) r.Fail("peers", "at least one peer required");
  return Done(r, o);
}

Result<std::shared_ptr<TypedOptions>> ParseDnsServer(const json& obj, const std::string& path) {
  auto o = std::make_shared<DnsServerOptions>();
  ObjectReader r(obj, path);
  Head(r, *o);
  // Head has filled in the type, which decides the members that may be read. A "path" on a "udp"
  // server is never asked for, so Finish refuses it.
  if (o->type == "tcp" || o->type == "udp") {
    r.Str("server", &o->server);
    r.U16("server_port", &o->server_port);
    if (!r.failed()) CheckIp(r, "server", o->server);
  } else if (o->type == "hosts") {
    r.StrList("path", &o->path);
    r.Object("predefined", [&](const json& m, const std::string& mp) {
      for (auto it = m.begin(); it != m.end() && !r.failed(); ++it) {
        const json single = json::object({{it.key(), it.value()}});
        ObjectReader one(single, mp);
        std::vector<std::string> addrs;
        one.StrList(it.key().c_str(), &addrs);
        for (const auto& a : addrs)
          if (!one.failed() && !ParseIp(a)) one.Fail(it.key(), "expected an IP address, got \"" + a + "\"");
        // The inner reader was given the path of "predefined", so its message is complete already.
        if (auto st = one.Finish(); !st) r.FailPath("", st.error().message);
        o->predefined[it.key()] = std::move(addrs);
      }
    });
  }
  return Done(r, o);
}

Result<std::shared_ptr<TypedOptions>> ParseResolvedService(const json& obj, const std::string& path) {
  auto o = std::make_shared<TypedOptions>();
  ObjectReader r(obj, path);
  Head(r, *o);
  // These two members are named to the reader, but no value of theirs is kept in the options.
  r.Skip("service");
  r.Skip("accept_default_resolvers");
  return Done(r, o);
}

}  // namespace corvex
