#include "core/clock.hpp"

#include <utility>

namespace nh3::core {

namespace {
std::function<TimePoint()>& source() {
    static std::function<TimePoint()> fn;
    return fn;
}
}  // namespace

TimePoint now() {
    auto& fn = source();
    return fn ? fn() : std::chrono::system_clock::now();
}

double wall_seconds() { return std::chrono::duration<double>(now().time_since_epoch()).count(); }

std::tm local_tm(TimePoint t) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    // to_time_t may round; keep the floor so a moment never moves into the next second.
    if (std::chrono::system_clock::from_time_t(seconds) > t) --seconds;
    std::tm out{};
    localtime_r(&seconds, &out);
    return out;
}

ClockOverride::ClockOverride(std::function<TimePoint()> fn) { source() = std::move(fn); }
ClockOverride::~ClockOverride() { source() = nullptr; }

}  // namespace nh3::core
