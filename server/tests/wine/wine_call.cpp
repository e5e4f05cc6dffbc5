// The Wine test's control API client: a Windows program, so that the backend's caller check sees a
// process of the backend's own account (a Linux curl owns no socket in Wine's TCP table). One HTTP/1.0
// request to 127.0.0.1:<port>; prints the answer's body; exit status 1 when no answer came.
//
//   zt-wine-call <port> <method> <path> [json body]
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: zt-wine-call <port> <method> <path> [json body]\n");
    return 2;
  }
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return 1;
  DWORD timeout = 20000;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<u_short>(std::atoi(argv[1])));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return 1;
  std::string body = argc > 4 ? argv[4] : "";
  std::string req = std::string(argv[2]) + " " + argv[3] + " HTTP/1.0\r\nHost: 127.0.0.1\r\n";
  if (!body.empty()) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  for (size_t sent = 0; sent < req.size();) {
    int n = send(s, req.data() + sent, static_cast<int>(req.size() - sent), 0);
    if (n <= 0) return 1;
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  char buf[4096];
  for (int n; (n = recv(s, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
  closesocket(s);
  size_t head = answer.find("\r\n\r\n");
  if (head == std::string::npos) return 1;
  std::fwrite(answer.data() + head + 4, 1, answer.size() - head - 4, stdout);
  return 0;
}
