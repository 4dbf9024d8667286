#pragma once
// Time-weighted exposure averages of one board's NH3 readings, by PC time. Each reading stands
// for the time until the next one, at most MAX_STANDING; a longer gap, and a reading without a
// value, is unknown time. An average over a span with more than a tenth of it unknown is
// incomplete. Readings with one PC time count as one reading of their mean.
#include <cstdint>
#include <deque>
#include <vector>

namespace nh3::ammonia {

// Times are microseconds of the PC clock (any common origin).
using Micros = std::int64_t;

inline constexpr Micros SECOND = 1'000'000;
inline constexpr Micros MAX_STANDING = 60 * SECOND;
inline constexpr Micros STEL_SPAN = 15 * 60 * SECOND;
inline constexpr Micros TWA_SPAN = 8 * 60 * 60 * SECOND;

struct ExposureAverage {
    double ppm = 0;         // over the known time; NaN when none is known
    Micros known = 0;       // time covered by readings inside the span
    bool complete = false;  // at most a tenth of the span unknown
};

// One reading for the plain recomputation.
struct TimedPpm {
    Micros t = 0;
    double ppm = 0;  // NaN: no value
};

// The average over the `span` ending at the latest reading's time, computed afresh from readings
// in PC-time order.
ExposureAverage time_weighted_average(const std::vector<TimedPpm>& readings, Micros span);

// The same kept up to date reading by reading: a window of the intervals that end inside it, with
// running sums (summed afresh each time the window has turned over, so rounding never builds up).
struct ExposureWindow {
    struct Interval {
        Micros start = 0, length = 0;
        double ppm = 0;
    };
    Micros span = 0;
    std::deque<Interval> intervals;
    double dose = 0;  // sum of ppm x length (ppm x microseconds)
    Micros known = 0;
    std::size_t dropped = 0;  // intervals let go since the sums were last made afresh
};

struct ExposureState {
    ExposureWindow stel{STEL_SPAN, {}, 0, 0, 0};
    ExposureWindow twa{TWA_SPAN, {}, 0, 0, 0};
    bool any = false;
    Micros last_t = 0;    // the latest reading, whose interval is not known yet
    double last_sum = 0;  // sum and count of the values read at that PC time
    long long last_count = 0;
    long long last_values = 0;  // of which had a value
};

// Takes in one reading. A reading earlier than the latest (the PC clock set back) starts the
// averages again.
void add_reading(ExposureState& state, Micros t, double ppm);

// The averages over 15 minutes and 8 hours ending at the latest reading.
ExposureAverage stel_average(const ExposureState& state);
ExposureAverage twa_average(const ExposureState& state);
ExposureAverage window_average(const ExposureWindow& window, Micros end);

}  // namespace nh3::ammonia
