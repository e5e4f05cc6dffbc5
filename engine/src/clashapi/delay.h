// The delay test: one HTTP HEAD (over TLS for https URLs, certificate checked against the system trust
// store) through a chosen outbound, timed from the start of the dial to the
// answer's header block. Redirects are not followed; any HTTP answer counts as reachable.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "clashapi/api.h"

namespace corvex::clashapi {

enum class DelayOutcome { kOk, kTimeout, kFailed };

struct DelayResult {
  DelayOutcome outcome = DelayOutcome::kFailed;
  int delay_ms = 0;  // at least 1 when ok
};

// Runs the test on `ex` (a strand); `done` runs exactly once on it, within the plan's time-out plus the
// time the outbound needs to abort.
void RunDelayTest(ControlView& view, const DelayPlan& plan, Executor ex, std::function<void(DelayResult)> done);

// The request bytes of the test; nothing when the path or host holds a control character or blank.
std::optional<std::string> HeadRequest(const HttpUrl& url);
// True once `head` holds a complete "HTTP/1.x NNN" header block.
bool CompleteResponseHead(std::string_view head);

}  // namespace corvex::clashapi
