#pragma once
// View shaping: time window and clear mark, per-board moving means, per-board decimation.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/table.hpp"
#include "core/live_layout.hpp"
#include "core/settings.hpp"

namespace nh3::access {

// NH3 in ppm, a column of the views of calibrated boards (never of a live or record file).
inline constexpr std::string_view NH3_COLUMN = "nh3_ppm";

// The columns smoothing averages: the seven measurements of the live-file layout, and NH3.
inline const std::vector<std::string> SMOOTHED_COLUMNS = [] {
    std::vector<std::string> out(core::MEASUREMENT_COLUMNS.begin(), core::MEASUREMENT_COLUMNS.end());
    out.emplace_back(NH3_COLUMN);
    return out;
}();

// Rows from (now - max(1, trunc(minutes)) minutes) on, and with ts_ms > mark when there is one.
TablePtr live_window_filter(const TablePtr& table, double minutes, std::optional<std::int64_t> clear_after_ts_ms);

// Per-board trailing mean over `points` rows of each column of `ycols`; result grouped by board.
TablePtr smooth_points(const TablePtr& table, long long points, const std::vector<std::string>& ycols);

// At most `target` rows per board (even-spread selection); result grouped by board.
TablePtr decimate_per_device(const TablePtr& table, std::size_t target = core::MAX_TRACE_PTS);

// Positions floor(i * (n - 1) / (target - 1)) for i in [0, target); requires n > target >= 2.
std::vector<std::size_t> even_spread_positions(std::size_t n, std::size_t target);

// The mean of value(first..last) as smoothing takes it, summed afresh in row order: missing
// (NaN) values add nothing; when every counted value is equal the result is exactly that value;
// NaN when none counts.
template <typename ValueAt>
double window_mean_of(ValueAt value, std::size_t first, std::size_t last) {
    double sum = 0, only = 0;
    std::size_t count = 0;
    bool equal = true;
    for (std::size_t k = first; k <= last; ++k) {
        double v = value(k);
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

template <typename T>
double window_mean(const T* values, std::size_t first, std::size_t last) {
    return window_mean_of([values](std::size_t k) { return static_cast<double>(values[k]); }, first, last);
}

// Windows up to this many rows are always summed afresh.
inline constexpr long long FRESH_SUM_WIDTH = 64;

// Trailing means over all n values with a running sum and a count of present values: O(n)
// whatever the width. Windows that reach back to the first value are the same sums as afresh;
// other windows may differ from a fresh sum in the last digits (the sum is made afresh again
// every `points` rows, so errors do not build up).
template <typename ValueAt>
void running_trailing_means(ValueAt value, std::size_t n, std::size_t points, std::vector<double>& out) {
    out.resize(n);
    double sum = 0;         // finite values in the window
    std::size_t count = 0;  // present values in the window, infinities included
    std::size_t pos_inf = 0, neg_inf = 0;
    std::size_t last_present = 0;
    bool any_present = false;
    // Present values differ from the present value before them at change points; a window is all
    // equal when the latest change point's predecessor stands before it.
    std::size_t change_before = 0;
    bool any_change = false;
    auto add = [&](double v, int sign) {
        if (v != v) return;
        if (std::isinf(v)) {
            (v > 0 ? pos_inf : neg_inf) += sign > 0 ? 1 : static_cast<std::size_t>(-1);
        } else {
            sum += sign * v;
        }
        count += sign > 0 ? 1 : static_cast<std::size_t>(-1);
    };
    for (std::size_t j = 0; j < n; ++j) {
        double v = value(j);
        std::size_t first = j + 1 > points ? j + 1 - points : 0;
        if (first > 0 && (j % points) == 0) {
            // Afresh now and then: the running sum stays as close as a fresh one.
            sum = 0;
            count = pos_inf = neg_inf = 0;
            for (std::size_t k = first; k < j; ++k) add(value(k), 1);
        } else if (first > 0) {
            add(value(first - 1), -1);
        }
        add(v, 1);
        if (v == v) {
            if (any_present && v != value(last_present)) {
                change_before = last_present;
                any_change = true;
            }
            last_present = j;
            any_present = true;
        }
        if (count == 0) {
            out[j] = std::numeric_limits<double>::quiet_NaN();
        } else if (!any_change || change_before < first) {
            out[j] = value(last_present);
        } else if (pos_inf > 0 || neg_inf > 0) {
            out[j] = pos_inf > 0 && neg_inf > 0 ? std::numeric_limits<double>::quiet_NaN()
                                                : (pos_inf > 0 ? std::numeric_limits<double>::infinity()
                                                               : -std::numeric_limits<double>::infinity());
        } else {
            out[j] = sum / static_cast<double>(count);
        }
    }
}

// The trailing means over `points` rows at the rows `at` of value(0..n), into out[i] for at[i].
// Narrow windows, and few rows, are summed afresh (the same numbers as window_mean); wide ones
// by one running pass.
template <typename ValueAt>
void trailing_means_at(ValueAt value, std::size_t n, long long points, const std::vector<std::size_t>& at,
                       std::vector<double>& out) {
    out.resize(at.size());
    if (points <= 1) {
        for (std::size_t i = 0; i < at.size(); ++i) out[i] = value(at[i]);
        return;
    }
    const std::size_t width = static_cast<std::size_t>(std::min<long long>(points, static_cast<long long>(n) + 1));
    const bool prefix = width > n;  // every window reaches back to the first value: one running sum is exact
    if (!prefix && (points <= FRESH_SUM_WIDTH || at.size() * width <= 8 * n)) {
        for (std::size_t i = 0; i < at.size(); ++i) {
            std::size_t j = at[i];
            out[i] = window_mean_of(value, j + 1 > width ? j + 1 - width : 0, j);
        }
        return;
    }
    std::vector<double> all;
    running_trailing_means(value, n, prefix ? n + 1 : width, all);
    for (std::size_t i = 0; i < at.size(); ++i) out[i] = all[at[i]];
}

// The window start for a window of `minutes` (max(1, trunc(minutes))) ending now, as a local
// date-time; the lowest date-time when it reaches before any.
std::int64_t window_start(double minutes);

// Whether a device time is strictly greater than the clear mark, compared exactly.
bool real_after_mark(double device_time, std::int64_t mark);
// The same for row `r` of a device-time column; a missing device time is not.
bool after_clear_mark(const Column& ts, std::size_t r, std::int64_t mark);

// The board tab's form: the whole table cut to `target` rows by the even-spread selection when it
// has more, without grouping.
TablePtr even_spread_rows(const TablePtr& table, std::size_t target = core::MAX_TRACE_PTS);

}  // namespace nh3::access
