// Whether a network adapter of that name exists, from IP Helper's adapter list (no command to start).
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <vector>

#include "platform/netif.h"

namespace zt {

namespace {

// The adapter names this product gives are ASCII, so a character-wise comparison is exact.
bool sameName(const wchar_t* wide, const std::string& name) {
  std::size_t i = 0;
  for (; wide[i] != L'\0' && i < name.size(); i++)
    if (wide[i] != static_cast<wchar_t>(static_cast<unsigned char>(name[i]))) return false;
  return wide[i] == L'\0' && i == name.size();
}

}  // namespace

std::optional<bool> defaultAdapterPresent(const std::string& name) {
  ULONG size = 16384;
  std::vector<char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; attempt++) {
    buf.resize(size);
    rc = GetAdaptersAddresses(
        AF_UNSPEC, GAA_FLAG_SKIP_UNICAST | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
        nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc == ERROR_NO_DATA) return false;
  if (rc != NO_ERROR) return std::nullopt;
  for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next)
    if (a->FriendlyName && sameName(a->FriendlyName, name)) return true;
  return false;
}

}  // namespace zt
