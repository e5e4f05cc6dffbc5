// DNS wire format (RFC 1035), just what the engine needs: questions, A/AAAA answers and building
// replies. Pure functions; malformed input gives nullopt, never a crash.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvex::dns {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAAAA = 28;
constexpr uint8_t kRcodeNoError = 0;
constexpr uint8_t kRcodeServFail = 2;
constexpr uint8_t kRcodeNxDomain = 3;

struct Question {
  uint16_t id = 0;
  std::string name;  // lower-cased, without the trailing dot
  uint16_t qtype = 0;
  uint16_t qclass = 1;
};

struct Answer {
  uint8_t rcode = 0;
  std::vector<boost::asio::ip::address> addresses;  // A and AAAA records, in message order
  uint32_t min_ttl = 0;
};

// A recursion-desired query for one name.
std::vector<uint8_t> BuildQuery(uint16_t id, const std::string& name, uint16_t qtype);
// The first question of a query message.
std::optional<Question> ParseQuestion(std::span<const uint8_t> msg);
// The rcode and address records of a response message.
std::optional<Answer> ParseAnswer(std::span<const uint8_t> msg);
// True when `response` is a response (QR set) carrying the id and the first question of `query` (names
// compared without case). What a UDP client checks before it believes a datagram.
bool AnswersQuery(std::span<const uint8_t> query, std::span<const uint8_t> response);
// A response to `query` (its id and question echoed) with the given records of the asked type.
std::vector<uint8_t> BuildResponse(const Question& query, uint8_t rcode,
                                   const std::vector<boost::asio::ip::address>& addresses, uint32_t ttl);

}  // namespace corvex::dns
