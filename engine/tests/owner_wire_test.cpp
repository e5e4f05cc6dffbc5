// The owner helper's wire format: what each end accepts from the other.
#include "platform/owner_wire.h"

#include <gtest/gtest.h>

#include <string>

namespace corvex {
namespace {

using namespace std::string_literals;

// Request text has one spelling per value: no sign, no leading zero, a single space and nothing
// after the second number. That strictness is why the loop can demand that formatting an accepted
// request gives back the very same text.
TEST(OwnerWire, RequestsAreExactlyTwoDecimals) {
  struct Case {
    std::string text;
    bool ok;
    uint64_t inode = 0;
    uint32_t uid = 0;
  };
  const Case cases[] = {
      {"123 1000", true, 123, 1000},
      {"1 0", true, 1, 0},
      {"18446744073709551615 4294967295", true, 18446744073709551615ull, 4294967295u},
      {"18446744073709551616 0", false},  // inode overflows
      {"5 4294967296", false},            // uid overflows
      {"0 1000", false},                  // no socket has inode 0
      {"0123 1000", false},               // leading zero
      {"123 01", false},
      {"123  1000", false},  // two spaces
      {" 123 1000", false},
      {"123 1000\n", false},
      {"123\t1000", false},
      {"+123 1000", false},
      {"-123 1000", false},
      {"123", false},
      {"123 ", false},
      {" 1000", false},
      {"", false},
      {"123 1000 7", false},
      {"12a 1000", false},
      {"123 1000\0"s, false},
      {std::string(60, '1') + " 1", false},  // longer than any request
  };
  for (const auto& c : cases) {
    auto r = ParseOwnerRequest(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << '"' << c.text << '"';
    if (!c.ok) continue;
    EXPECT_EQ(r->inode, c.inode) << c.text;
    EXPECT_EQ(r->uid, c.uid) << c.text;
    EXPECT_EQ(FormatOwnerRequest(*r), c.text);
  }
  // Both fields at their type's maximum give the longest request: 20 digits, a space and 10
  // digits, so kOwnerRequestMax must be at least 31.
  EXPECT_LE(FormatOwnerRequest({18446744073709551615ull, 4294967295u}).size(), kOwnerRequestMax);
}

TEST(OwnerWire, AnswersCarryAPidAndAPathWithoutNul) {
  struct Case {
    std::string text;
    bool ok;
    uint32_t pid = 0;
    std::string path;
  };
  // The s suffix keeps the NUL and what follows it; as a plain literal, the first text would
  // shrink to "4242", which is itself a rejected case. The last case is two bytes over
  // kOwnerAnswerMax.
  const Case cases[] = {
      {"4242\0/usr/bin/curl"s, true, 4242, "/usr/bin/curl"},
      {"7\0"s, true, 7, ""},  // an exe link the helper could not read
      {"7\0/opt/My Game/game.bin (deleted)"s, true, 7, "/opt/My Game/game.bin (deleted)"},
      {"-", false},
      {"", false},
      {"4242", false},
      {"0\0/bin/sh"s, false},
      {"4294967296\0/bin/sh"s, false},
      {"42\0/bin\0/sh"s, false},
      {"x\0/bin/sh"s, false},
      {"42 \0/bin/sh"s, false},
      {"1\0"s + std::string(kOwnerAnswerMax, 'a'), false},
  };
  for (const auto& c : cases) {
    auto a = ParseOwnerAnswer(c.text);
    ASSERT_EQ(a.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(a->pid, c.pid);
    EXPECT_EQ(a->exe_path, c.path);
    // An empty path must still be written with its NUL, so "7" and a NUL survive the round trip.
    EXPECT_EQ(FormatOwnerAnswer(a), c.text);
  }
  // The answer for no owner. Parsing "-" gives nullopt, just as malformed text does, so the parsed
  // result alone does not tell the two apart.
  EXPECT_EQ(FormatOwnerAnswer(std::nullopt), "-");
}

}  // namespace
}  // namespace corvex
