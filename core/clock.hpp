#pragma once
// The station's wall clock. Every reading of "now" goes through here so tests can set the time.
#include <chrono>
#include <ctime>
#include <functional>

namespace nh3::core {

using TimePoint = std::chrono::system_clock::time_point;

TimePoint now();

// Seconds since the Unix epoch, as a double.
double wall_seconds();

// Local broken-down time of a moment (the system's time zone).
std::tm local_tm(TimePoint t);

// Replaces the clock until the returned guard ends (tests only). Not thread-safe to install
// while other threads read the clock.
class ClockOverride {
public:
    explicit ClockOverride(std::function<TimePoint()> source);
    ~ClockOverride();
    ClockOverride(const ClockOverride&) = delete;
    ClockOverride& operator=(const ClockOverride&) = delete;
};

}  // namespace nh3::core
