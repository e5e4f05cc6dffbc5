// The owner helper's wire format. A process that may not read other users' /proc/<pid>/fd (the engine
// of a service kept without CAP_SYS_PTRACE) asks a small helper that may: "which process holds the
// socket with this inode?". One SOCK_SEQPACKET message each way, so neither side ever frames bytes:
//   request  "<inode> <uid>"        decimal, one space; the uid (the socket's, from sock_diag) only
//                                   orders the helper's walk, it is not a claim of the asker
//   answer   "<pid>\0<exe path>"    the path may be empty (an exe link the helper cannot read)
//            "-"                    no owner found, or the helper's walk budget is spent
// Pure code, no OS calls: both ends and the fuzz target share it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvex {

// Longest request and answer a peer may send; longer messages are refused unread.
inline constexpr size_t kOwnerRequestMax = 48;
inline constexpr size_t kOwnerAnswerMax = 16 + 4096;

struct OwnerRequest {
  uint64_t inode = 0;
  uint32_t uid = 0;
};

struct OwnerAnswer {
  uint32_t pid = 0;
  std::string exe_path;
};

std::string FormatOwnerRequest(const OwnerRequest& r);
// Exactly the form above: digits only, no sign, no leading zeros, inode and pid above 0, no overflow.
std::optional<OwnerRequest> ParseOwnerRequest(std::string_view text);

// nullopt formats as "-".
std::string FormatOwnerAnswer(const std::optional<OwnerAnswer>& a);
// nullopt for "-" and for anything malformed (a path holding NUL, a pid of 0, more than kOwnerAnswerMax).
std::optional<OwnerAnswer> ParseOwnerAnswer(std::string_view text);

}  // namespace corvex
