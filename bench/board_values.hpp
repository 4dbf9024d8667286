#pragma once
// The values of a board's i-th reading by bucket column, for benchmarks of the buckets: readings
// of the kinds a board sends (frequencies and resistances in whole units, temperatures in
// hundredths, humidity in tenths, a steady pressure, volts, percents), no NH3.
#include <array>
#include <cstdint>
#include <limits>

#include "access/buckets.hpp"

namespace nh3::benchrows {

inline std::array<double, access::BUCKET_COLUMNS> board_values(std::int64_t i) {
    return {1000.0 + static_cast<double>(i % 97),
            10000.0 + static_cast<double>(i % 1013),
            20.0 + static_cast<double>(i % 300) / 100.0,
            40.0 + static_cast<double>(i % 50) / 10.0,
            1013.2,
            3.9 + static_cast<double>(i % 10) / 100.0,
            80.0 + static_cast<double>(i % 10),
            std::numeric_limits<double>::quiet_NaN()};
}

}  // namespace nh3::benchrows
