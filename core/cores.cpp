/*
 * Counts the processors in the calling thread's affinity mask, or takes the library's count when
 * that fails.
 */
#include "core/cores.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace nh3::core {

unsigned usable_cores() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        const int n = CPU_COUNT(&allowed);
        if (n > 0) return static_cast<unsigned>(n);
    }
    // hardware_concurrency() may return 0 when unknown, so the result is kept at 1 or more.
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace nh3::core
