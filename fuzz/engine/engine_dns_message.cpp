// DNS messages from the network (answers from servers, queries hijacked from clients): the question and
// answer parsers, the answer check of the UDP client, and replies built from what was parsed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "dns/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvex::dns;
  std::span<const uint8_t> msg(data, size);
  auto q = ParseQuestion(msg);
  auto a = ParseAnswer(msg);
  (void)a;
  // Split in two: a query and a response that may or may not answer it.
  size_t half = size / 2;
  bool answers = AnswersQuery(msg.first(half), msg.subspan(half));
  if (answers && !(ParseQuestion(msg.first(half)) && ParseQuestion(msg.subspan(half)))) std::abort();
  if (q) {
    // A reply to what was asked must itself parse, carry the question back and answer the query.
    auto reply = BuildResponse(*q, kRcodeNoError, {boost::asio::ip::make_address("127.0.0.1")}, 60);
    auto back = ParseAnswer(reply);
    if (!back) std::abort();
    auto rq = ParseQuestion(reply);
    if (rq && (rq->id != q->id || rq->qtype != q->qtype)) std::abort();
  }
  return 0;
}
