#include "process_forks.h"

#include <atomic>

#ifndef _WIN32
#include <pthread.h>
#endif

namespace kelvane {

namespace {

std::atomic<unsigned> generation{0};

#ifndef _WIN32
void count_the_fork_in_child() { generation.fetch_add(1); }
#endif

}  // namespace

unsigned fork_generation() {
#ifndef _WIN32
    // Installed before the first object that asks is made, so no fork it lives
    // through goes uncounted.
    static const bool counting [[maybe_unused]] = pthread_atfork(nullptr, nullptr, &count_the_fork_in_child) == 0;
#endif
    return generation.load();
}

}  // namespace kelvane
