/*
 * Fails each dial with operation_not_supported and a null stream, posted to ex so the handler
 * never runs inside DialTcp.
 */
#include "engine/unavailable.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace corvex {

void UnavailableOutbound::DialTcp(const Destination&, Executor ex, DialHandler handler) {
  boost::asio::post(ex, [handler = std::move(handler)] {
    handler(make_error_code(boost::asio::error::operation_not_supported), nullptr);
  });
}

}  // namespace corvex
