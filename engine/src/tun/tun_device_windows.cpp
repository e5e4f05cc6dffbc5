// Windows TUN on Wintun (wintun.dll beside the program, loaded at run time). Addresses and MTU are set
// through the IP Helper API on the adapter's LUID.
// Winsock before windows.h (which would bring the old winsock.h), the IP Helper headers after both.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include <atomic>
#include <cstring>
#include <string>

#include "platform/wintext.h"
#include "tun/tun_device.h"

namespace corvex::tun {
namespace {

using AdapterHandle = void*;
using SessionHandle = void*;
using CreateAdapterFn = AdapterHandle(WINAPI*)(const WCHAR*, const WCHAR*, const GUID*);
using CloseAdapterFn = void(WINAPI*)(AdapterHandle);
using GetLuidFn = void(WINAPI*)(AdapterHandle, NET_LUID*);
using StartSessionFn = SessionHandle(WINAPI*)(AdapterHandle, DWORD);
using EndSessionFn = void(WINAPI*)(SessionHandle);
using GetReadWaitEventFn = HANDLE(WINAPI*)(SessionHandle);
using ReceivePacketFn = BYTE*(WINAPI*)(SessionHandle, DWORD*);
using ReleaseReceivePacketFn = void(WINAPI*)(SessionHandle, const BYTE*);
using AllocateSendPacketFn = BYTE*(WINAPI*)(SessionHandle, DWORD);
using SendPacketFn = void(WINAPI*)(SessionHandle, const BYTE*);

std::string LastError(const std::string& what) { return what + ": error " + std::to_string(GetLastError()); }

// Open loads the DLL, then creates the adapter, sets its addresses and MTU and starts the session
// that Read and Write use. Close only signals; the handles live until the destructor, so a reader
// still inside Read keeps a valid session.
class WintunDevice : public TunDevice {
 public:
  // Teardown runs in reverse order of Open: the session belongs to the adapter, and both are ended
  // by functions inside the DLL, which must be unloaded last. Reader and writers must have
  // finished by then.
  ~WintunDevice() override {
    Close();
    if (session_) end_session_(session_);
    if (adapter_) close_adapter_(adapter_);
    if (dll_) FreeLibrary(dll_);
  }

  std::string Open(const TunConfig& config) override {
    // If this fails, adapter_ and session_ are still null, so the destructor calls none of the
    // possibly unresolved function pointers.
    if (std::string err = Load(); !err.empty()) return err;
    name_ = config.name.empty() ? "ztrail" : config.name;
    std::wstring wname = Widen(name_);
    adapter_ = create_adapter_(wname.c_str(), L"Zintrail", nullptr);
    if (!adapter_) return LastError("create Wintun adapter");
    NET_LUID luid;
    get_luid_(adapter_, &luid);
    for (const auto& a : config.addresses) {
      // An early return undoes nothing here; the destructor closes the adapter and unloads the
      // DLL.
      if (std::string err = AddAddress(luid, a); !err.empty()) return err;
    }
    SetMtu(luid, AF_INET, config.mtu);
    SetMtu(luid, AF_INET6, config.mtu);
    session_ = start_session_(adapter_, 0x400000);
    if (!session_) return LastError("start Wintun session");
    read_event_ = get_read_wait_event_(session_);
    // Manual-reset and initially unset: once Close sets it, it stays set, so a Read that begins
    // waiting later wakes at once too.
    quit_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    return "";
  }

  std::string Name() const override { return name_; }

  // Wintun has no offloads: plain packets only, each complete. Packets already in the ring are taken
  // without waiting; the read event is waited on only once the ring is empty.
  size_t Read(uint8_t* buf, size_t size, Offload* off) override {
    if (off) *off = Offload{};
    while (session_ && !closed_) {
      DWORD n = 0;
      BYTE* packet = receive_(session_, &n);
      if (packet) {
        // A packet longer than the buffer is cut: with n 2000 and size 1500, 1500 bytes are copied
        // and the rest is lost.
        size_t copy = n < size ? n : size;
        std::memcpy(buf, packet, copy);
        // The packet lies in the session's ring, so it is released only after the copy; without
        // the release the ring would fill up.
        release_receive_(session_, packet);
        return copy;
      }
      // This error means the ring is empty; any other ends the reading.
      if (GetLastError() != ERROR_NO_MORE_ITEMS) return 0;
      HANDLE events[2] = {read_event_, quit_.get()};
      // Only the read event continues the loop; the quit event or a failed wait returns 0. If both
      // events are set, the lower index is reported, and the loop condition then catches closed_.
      if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) return 0;
    }
    return 0;
  }

  bool Write(const uint8_t* data, size_t size, const Offload& off) override {
    if (off.gso != Offload::Gso::kNone || off.needs_csum) return false;
    if (!session_ || closed_) return false;
    // Reserves space in the send ring; null, for instance when the ring is full, drops the packet
    // instead of waiting. Reserved space must be handed to send_, so nothing between the two calls
    // may return early.
    BYTE* packet = allocate_send_(session_, static_cast<DWORD>(size));
    if (!packet) return false;
    std::memcpy(packet, data, size);
    send_(session_, packet);
    return true;
  }

  void Close() override {
    // Set before the event, so that a reader woken by it finds the flag already true. Repeated
    // calls change nothing.
    closed_ = true;
    if (quit_) SetEvent(quit_.get());
  }

 private:
  template <typename F>
  bool Resolve(F* fn, const char* name) {
    *fn = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(dll_, name)));
    return *fn != nullptr;
  }

  std::string Load() {
    // The flags limit the search to the program's own directory and System32, leaving out the
    // current directory and PATH.
    dll_ = LoadLibraryExW(L"wintun.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!dll_) return LastError("load wintun.dll");
    // The chain stops at the first missing name, leaving the later pointers null; Open then gives
    // up before using any of them.
    bool ok = Resolve(&create_adapter_, "WintunCreateAdapter") && Resolve(&close_adapter_, "WintunCloseAdapter") &&
              Resolve(&get_luid_, "WintunGetAdapterLUID") && Resolve(&start_session_, "WintunStartSession") &&
              Resolve(&end_session_, "WintunEndSession") && Resolve(&get_read_wait_event_, "WintunGetReadWaitEvent") &&
              Resolve(&receive_, "WintunReceivePacket") && Resolve(&release_receive_, "WintunReleaseReceivePacket") &&
              Resolve(&allocate_send_, "WintunAllocateSendPacket") && Resolve(&send_, "WintunSendPacket");
    return ok ? "" : "wintun.dll lacks an expected function";
  }

  static std::string AddAddress(const NET_LUID& luid, const std::string& prefix) {
    auto slash = prefix.find('/');
    std::string ip = prefix.substr(0, slash);
    MIB_UNICASTIPADDRESS_ROW row;
    InitializeUnicastIpAddressEntry(&row);
    row.InterfaceLuid = luid;
    bool v6 = ip.find(':') != std::string::npos;
    row.Address.si_family = v6 ? AF_INET6 : AF_INET;
    void* dst = v6 ? static_cast<void*>(&row.Address.Ipv6.sin6_addr) : static_cast<void*>(&row.Address.Ipv4.sin_addr);
    if (inet_pton(v6 ? AF_INET6 : AF_INET, ip.c_str(), dst) != 1) return "bad address " + prefix;
    row.OnLinkPrefixLength =
        static_cast<UINT8>(slash == std::string::npos ? (v6 ? 128 : 32) : std::stoi(prefix.substr(slash + 1)));
    DWORD rc = CreateUnicastIpAddressEntry(&row);
    // An address the adapter already has counts as set.
    if (rc != NO_ERROR && rc != ERROR_OBJECT_ALREADY_EXISTS)
      return "set address " + prefix + ": error " + std::to_string(rc);
    return "";
  }

  // Best effort: a family missing on the interface is skipped, and a failed set is not reported,
  // so Open still succeeds.
  static void SetMtu(const NET_LUID& luid, ADDRESS_FAMILY family, int mtu) {
    MIB_IPINTERFACE_ROW row;
    InitializeIpInterfaceEntry(&row);
    row.InterfaceLuid = luid;
    row.Family = family;
    if (GetIpInterfaceEntry(&row) != NO_ERROR) return;
    row.NlMtu = static_cast<ULONG>(mtu);
    // The row read back can carry a site prefix length that SetIpInterfaceEntry rejects for IPv4,
    // so it is cleared before writing.
    row.SitePrefixLength = 0;
    SetIpInterfaceEntry(&row);
  }

  HMODULE dll_ = nullptr;
  AdapterHandle adapter_ = nullptr;
  SessionHandle session_ = nullptr;
  // Belongs to the session, which closes it; it must not be closed here.
  HANDLE read_event_ = nullptr;
  OwnedHandle quit_;
  std::atomic<bool> closed_{false};
  std::string name_;
  // These point into dll_ and are valid only while it stays loaded.
  CreateAdapterFn create_adapter_ = nullptr;
  CloseAdapterFn close_adapter_ = nullptr;
  GetLuidFn get_luid_ = nullptr;
  StartSessionFn start_session_ = nullptr;
  EndSessionFn end_session_ = nullptr;
  GetReadWaitEventFn get_read_wait_event_ = nullptr;
  ReceivePacketFn receive_ = nullptr;
  ReleaseReceivePacketFn release_receive_ = nullptr;
  AllocateSendPacketFn allocate_send_ = nullptr;
  SendPacketFn send_ = nullptr;
};

}  // namespace

std::unique_ptr<TunDevice> MakeTunDevice() { return std::make_unique<WintunDevice>(); }

}  // namespace corvex::tun
