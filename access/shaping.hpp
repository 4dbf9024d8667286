#pragma once
// View shaping: time window and clear mark, per-board moving means, per-board decimation.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "access/clear_marks.hpp"
#include "access/table.hpp"
#include "core/settings.hpp"

namespace nh3::access {

inline const std::vector<std::string> MEASUREMENT_COLUMNS = {"r2_ohm", "freq_hz", "t_c", "rh_pct",
                                                             "p_hpa",  "vbat",    "soc"};

// Rows from (now - max(1, trunc(minutes)) minutes) on, and with ts_ms > mark when there is one.
TablePtr live_window_filter(const TablePtr& table, double minutes, std::optional<std::int64_t> clear_after_ts_ms);

// The rows that stay after each row's board mark (by deviceId): every row of a board without a
// mark, the others only with a device time strictly above it. Row order is kept.
TablePtr clear_marks_filter(const TablePtr& table, const ClearMarks& marks);

// Per-board trailing mean over `points` rows of each column of `ycols`; result grouped by board.
TablePtr smooth_points(const TablePtr& table, long long points, const std::vector<std::string>& ycols);

// At most `target` rows per board (even-spread selection); result grouped by board.
TablePtr decimate_per_device(const TablePtr& table, std::size_t target = core::MAX_TRACE_PTS);

// Positions floor(i * (n - 1) / (target - 1)) for i in [0, target); requires n > target >= 2.
std::vector<std::size_t> even_spread_positions(std::size_t n, std::size_t target);

// The mean of values[first..last] as smoothing takes it: missing (NaN) values add nothing; when
// every counted value is equal the result is exactly that value; NaN when none counts.
template <typename T>
double window_mean(const T* values, std::size_t first, std::size_t last) {
    double sum = 0, only = 0;
    std::size_t count = 0;
    bool equal = true;
    for (std::size_t k = first; k <= last; ++k) {
        double v = static_cast<double>(values[k]);
        if (v != v) continue;  // NaN: missing
        if (count == 0) {
            only = v;
        } else if (v != only) {
            equal = false;
        }
        sum += v;
        ++count;
    }
    if (count == 0) return std::numeric_limits<double>::quiet_NaN();
    return equal ? only : sum / static_cast<double>(count);
}

// The board tab's form: the whole table cut to `target` rows by the even-spread selection when it
// has more, without grouping.
TablePtr even_spread_rows(const TablePtr& table, std::size_t target = core::MAX_TRACE_PTS);

}  // namespace nh3::access
