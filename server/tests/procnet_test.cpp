// The host kernel's socket table, read as the Windows build reads it under Wine: against this machine's
// own /proc with real loopback connections, and against texts that are cut short or odd.
#include "platform/procnet.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace zt {
namespace {

// Reads to the end of the stream instead of asking for a size first, since files under /proc
// report a size of 0.
std::string slurp(const char* path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Closes its descriptor when the scope ends, also when an ASSERT or a skip returns early. A
// negative value, from a failed socket call, is left alone. A copy would close the same descriptor
// twice.
struct fd {
  int v;
  ~fd() {
    if (v >= 0) ::close(v);
  }
};

// Turns a socket's own or its peer's address into the form procNetTcpUid compares: address bytes
// in network order, port in host order. An IPv4 address fills only the first four bytes.
procNetEnd endOf(int s, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  peer ? getpeername(s, reinterpret_cast<sockaddr*>(&ss), &len)
       : getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len);
  procNetEnd e;
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    e.v6 = true;
    std::memcpy(e.addr.data(), &a->sin6_addr, 16);
    e.port = ntohs(a->sin6_port);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    std::memcpy(e.addr.data(), &a->sin_addr, 4);
    e.port = ntohs(a->sin_port);
  }
  return e;
}

// The server's end of a connection is found before it is accepted (it already carries the listener's
// owner) and after; the client's end too; a pair of ends that no socket has gives nothing.
TEST(ProcNet, NamesTheOwnerOfBothEndsOfARealLoopbackConnection) {
  // IPv4 goes first, so a machine without IPv6 has run that half before the skip ends the test.
  for (const char* ip : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(ip);
    const bool v6 = std::string(ip) == "::1";
    // The zeroed port lets the kernel choose a free one, which is why the address is read back
    // from the listener after the bind.
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      inet_pton(AF_INET6, ip, &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      inet_pton(AF_INET, ip, &a->sin_addr);
      len = sizeof *a;
    }
    fd listener{::socket(ss.ss_family, SOCK_STREAM, 0)};
    if (v6 && listener.v < 0) GTEST_SKIP() << "no IPv6 here";
    if (::bind(listener.v, reinterpret_cast<sockaddr*>(&ss), len) != 0 && v6) GTEST_SKIP() << "no ::1 here";
    ASSERT_EQ(::listen(listener.v, 4), 0);
    fd client{::socket(ss.ss_family, SOCK_STREAM, 0)};
    procNetEnd listening = endOf(listener.v, false);
    sockaddr_storage to{};
    socklen_t tolen = sizeof to;
    getsockname(listener.v, reinterpret_cast<sockaddr*>(&to), &tolen);
    // The kernel completes the connection from the listen backlog, so connect returns although
    // nothing has called accept yet.
    ASSERT_EQ(::connect(client.v, reinterpret_cast<sockaddr*>(&to), tolen), 0);
    procNetEnd clientEnd = endOf(client.v, false);
    const char* path = v6 ? "/proc/net/tcp6" : "/proc/net/tcp";
    const auto uid = static_cast<std::uint32_t>(getuid());

    EXPECT_EQ(procNetTcpUid(slurp(path), listening, clientEnd), uid) << "not accepted yet";
    fd accepted{::accept(listener.v, nullptr, nullptr)};
    ASSERT_GE(accepted.v, 0);
    // Read again, because the first text was taken before the accept.
    std::string table = slurp(path);
    EXPECT_EQ(procNetTcpUid(table, listening, clientEnd), uid);
    // Both sockets are on this host, so the table has a row for each, with local and remote
    // exchanged.
    EXPECT_EQ(procNetTcpUid(table, clientEnd, listening), uid);
    procNetEnd stranger = clientEnd;
    // Flipping the lowest bit always gives a different port within range: 50000 becomes 50001, and
    // 65535 becomes 65534.
    stranger.port = static_cast<std::uint16_t>(clientEnd.port ^ 1);
    EXPECT_EQ(procNetTcpUid(table, listening, stranger), std::nullopt);
  }
}

TEST(ProcNet, ReadsOnlyWholeRowsAndTheRealUid) {
  procNetEnd local, remote;
  local.addr = {127, 0, 0, 1};
  local.port = 8090;
  remote.addr = {127, 0, 0, 1};
  remote.port = 50000;
  const std::string row =
      "   3: 0100007F:1F9A 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1001        0 7";
  struct {
    const char* what;
    std::string table;
    std::optional<std::uint32_t> uid;
  } cases[] = {
      {"heading and row", "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid\n" + row,
       1001},
      {"lower-case hex", "   3: 0100007f:1f9a 0100007f:c350 01 0:0 0:0 0 1001 0 7\n", 1001},
      {"ends swapped", "   3: 0100007F:C350 0100007F:1F9A 01 0:0 0:0 0 1001 0 7\n", std::nullopt},
      {"cut before the uid", "   3: 0100007F:1F9A 0100007F:C350 01 0:0 0:0 0", std::nullopt},
      {"uid not a number", "   3: 0100007F:1F9A 0100007F:C350 01 0:0 0:0 0 x1 0 7\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(procNetTcpUid(c.table, local, remote), c.uid) << c.what;

  // The four numbers are the real, effective, saved and file system uid. Here the effective one is
  // 0, and the real one, 1000, must be returned.
  EXPECT_EQ(procStatusUid("Name:\tcat\nUmask:\t0022\nUid:\t1000\t0\t1000\t1000\nGid:\t1000\n"), 1000u);
  EXPECT_EQ(procStatusUid("Name:\tcat\n"), std::nullopt);
  // A line without a number must give nothing: a 0 would name root.
  EXPECT_EQ(procStatusUid("Uid:\t\n"), std::nullopt);
  EXPECT_EQ(procStatusUid(slurp("/proc/self/status")), static_cast<std::uint32_t>(getuid()));
}

}  // namespace
}  // namespace zt
