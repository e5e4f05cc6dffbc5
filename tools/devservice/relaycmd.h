// Runs the relay control command for a newly registered device, without a shell.
#pragma once

#include <string>
#include <vector>

namespace devsvc {

// Runs argv[0] (looked up in PATH when it has no "/") with its arguments, waits at most `timeoutSec`
// seconds, and returns true for exit status 0. `output` receives the child's standard output and error.
bool runCommand(const std::vector<std::string>& argv, int timeoutSec, std::string& output);

}  // namespace devsvc
