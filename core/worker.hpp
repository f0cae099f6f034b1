// What every worker shares: its pass-sleep loop.
#pragma once

#include <functional>

namespace nolu::core {

// Runs `pass` at once and again after each sleep; `pass` returns the number
// of seconds to sleep before the next pass. Sleeps through the host's
// `time.sleep`. Returns only by a failure, which ends the loop.
[[noreturn]] void run_periodically(const std::function<double()>& pass);

}  // namespace nolu::core
