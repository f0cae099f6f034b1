/*
 * Feeds each pass's result to sleep until either one throws.
 */
#include "worker.hpp"

#include "threads.hpp"


namespace nolu::core {

void run_periodically(const std::function<double()>& pass) {
    for (;;) sleep(pass());
}

}  // namespace nolu::core
