/*
 * Cuts a table down for display: by time window, by smoothing, or by thinning to a number of rows.
 * The filters collect row positions and pass them to with_rows, which gives back the same shared
 * table when nothing changes. Smoothing and thinning per device first sort positions by device
 * with group_by_device, so their results can come out grouped by device instead of in the order of
 * the input. The functions that return a table give an empty one for a null pointer or when an
 * exception is thrown in their work.
 */
#include "access/shaping.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace nh3::access {

namespace {

constexpr std::int64_t US_PER_MINUTE = 60'000'000;

// The order counts as well as the number: all rows in another order are not the identity, and
// with_rows then builds a new table.
bool is_identity(const std::vector<std::size_t>& rows, std::size_t n) {
    if (rows.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        if (rows[i] != i) return false;
    }
    return true;
}

TablePtr with_rows(const TablePtr& table, const std::vector<std::size_t>& rows) {
    if (is_identity(rows, table->rows)) return table;
    return std::make_shared<const Table>(gather(*table, rows));
}

}  // namespace

// The comparison is strict, so a row exactly at the mark is dropped. A text column never passes,
// even if its text is a number.
bool after_clear_mark(const Column& ts, std::size_t r, std::int64_t mark) {
    switch (ts.kind) {
        case Kind::Integer: return ts.integer[r] > mark;
        case Kind::DateTime: return ts.valid[r] && ts.integer[r] > mark;
        case Kind::Text: return false;
        case Kind::Real: break;
    }
    return real_after_mark(ts.real[r], mark);
}

namespace {

// Row positions grouped by device id: groups in the order of their first row, rows in their
// order. `bounds` receives the start of each group and the end of the last.
std::vector<std::size_t> group_by_device(const Table& t, std::vector<std::size_t>& bounds) {
    // A counting sort: count the rows per group, sum the counts into starts, then place each row.
    // Rows of groups 0, 1, 0 give bounds 0, 2, 3 and order 0, 2, 1.
    std::vector<std::size_t> order(t.rows);
    const DeviceGroups groups = device_groups(t);
    const std::vector<std::uint32_t>& group = groups.of_row;
    std::vector<std::size_t> start(groups.count + 1, 0);
    for (std::size_t r = 0; r < t.rows; ++r) ++start[group[r] + 1];
    for (std::size_t g = 0; g < groups.count; ++g) start[g + 1] += start[g];
    // Copied before the rows are placed, because placing them moves each start forward to the end
    // of its group.
    bounds = start;
    for (std::size_t r = 0; r < t.rows; ++r) order[start[group[r]]++] = r;
    return order;
}

// The trailing mean of `points` values ending at each row of each group; missing values count
// for the window but add nothing; all counted values equal gives exactly that value.
Column smoothed(const Column& col, const std::vector<std::size_t>& order, const std::vector<std::size_t>& bounds,
                long long points) {
    Column out;
    out.name = col.name;
    out.kind = Kind::Real;
    out.real.resize(order.size());
    std::vector<std::size_t> at;
    std::vector<double> means;
    for (std::size_t g = 0; g + 1 < bounds.size(); ++g) {
        // Positions given to trailing_means_at count from the group's own start, so a window
        // cannot reach into the rows of another device.
        const std::size_t first = bounds[g], n = bounds[g + 1] - bounds[g];
        at.resize(n);
        for (std::size_t i = 0; i < n; ++i) at[i] = i;
        trailing_means_at([&](std::size_t k) { return col.as_double(order[first + k]); }, n, points, at, means);
        std::copy(means.begin(), means.end(), out.real.begin() + static_cast<std::ptrdiff_t>(first));
    }
    return out;
}

}  // namespace

std::int64_t window_start(double minutes) {
    // Part minutes are cut off and the least is one minute: 2.9 gives 2, and 0.5 gives 1.
    double length = minutes >= 1 ? std::trunc(minutes) : 1.0;  // NaN gives 1 as well
    std::int64_t start = std::numeric_limits<std::int64_t>::min();
    DateTime now = local_datetime(core::now());
    // Tested as a double first, since converting or multiplying a length too big for 64 bits would
    // be undefined. Such a length, infinity included, leaves the start at the lowest value, which
    // lets every readable time through.
    if (length * static_cast<double>(US_PER_MINUTE) < 9e18) {
        std::int64_t span = static_cast<std::int64_t>(length) * US_PER_MINUTE;
        if (__builtin_sub_overflow(now, span, &start)) start = std::numeric_limits<std::int64_t>::min();
    }
    return start;
}

bool real_after_mark(double d, std::int64_t mark) {
    if (std::isnan(d)) return false;
    // The limits are 2^63 and -2^63. Values outside them cannot be cast to an integer, but their
    // place relative to any mark is plain.
    if (d >= 9223372036854775808.0) return true;
    if (d < -9223372036854775808.0) return false;
    double whole = std::floor(d);
    auto w = static_cast<std::int64_t>(whole);
    // Compared as integers, because a large mark turned into a double could be rounded. The
    // fraction decides a tie: with mark 5, 5.5 is after it and 5.0 is not.
    return w > mark || (w == mark && d > whole);
}

TablePtr live_window_filter(const TablePtr& table, double minutes, std::optional<std::int64_t> clear_after_ts_ms) {
    if (!table) return empty_table();
    if (table->empty()) return table;
    try {
        const Table& t = *table;
        std::vector<std::uint8_t> keep(t.rows, 1);
        if (const Column* pc = t.find("t_pc")) {
            const std::int64_t start = window_start(minutes);
            for (std::size_t r = 0; r < t.rows; ++r) {
                std::optional<DateTime> v;
                if (pc->kind == Kind::DateTime) {
                    if (pc->valid[r]) v = pc->integer[r];
                } else if (pc->kind == Kind::Text && pc->valid[r]) {
                    v = parse_pc_time_iso(pc->text[r]);
                }
                // A row whose PC time is missing or cannot be read is dropped. A table without the
                // t_pc column skips this step and keeps its rows.
                keep[r] = v && *v >= start;
            }
        }
        if (clear_after_ts_ms) {
            if (const Column* ts = t.find("ts_ms")) {
                for (std::size_t r = 0; r < t.rows; ++r) {
                    if (keep[r]) keep[r] = after_clear_mark(*ts, r, *clear_after_ts_ms);
                }
            }
        }
        std::vector<std::size_t> rows;
        rows.reserve(t.rows);
        for (std::size_t r = 0; r < t.rows; ++r) {
            if (keep[r]) rows.push_back(r);
        }
        return with_rows(table, rows);
    } catch (...) {
        return empty_table();
    }
}

TablePtr smooth_points(const TablePtr& table, long long points, const std::vector<std::string>& ycols) {
    if (!table) return empty_table();
    // With one point or fewer the table comes back in its own row order, not grouped by device.
    if (table->empty() || points <= 1) return table;
    try {
        const Table& t = *table;
        std::vector<std::size_t> bounds;
        std::vector<std::size_t> order = group_by_device(t, bounds);
        auto out = std::make_shared<Table>();
        out->rows = t.rows;
        out->columns.reserve(t.columns.size());
        for (const Column& c : t.columns) {
            bool numeric = c.kind == Kind::Integer || c.kind == Kind::Real;
            if (numeric && std::find(ycols.begin(), ycols.end(), c.name) != ycols.end()) {
                out->columns.push_back(smoothed(c, order, bounds, points));
            } else {
                // Columns that are not smoothed are put in the same grouped order, or their values
                // would no longer stand beside those of their row.
                out->columns.push_back(gather(c, order));
            }
        }
        return out;
    } catch (...) {
        return empty_table();
    }
}

std::vector<std::size_t> even_spread_positions(std::size_t n, std::size_t target) {
    std::vector<std::size_t> pos;
    if (target >= n) {
        pos.resize(n);
        std::iota(pos.begin(), pos.end(), std::size_t{0});
        return pos;
    }
    if (target == 0) return pos;
    // Has to be caught here, as the spacing below divides by target - 1.
    if (target == 1) return {n - 1};  // no caller asks for one row; the latest is the useful one
    pos.resize(target);
    // 128 bits, so that span * i cannot overflow (a compiler extension of GCC and Clang).
    __extension__ using Wide = unsigned __int128;
    const auto span = static_cast<Wide>(n - 1);
    const auto steps = static_cast<Wide>(target - 1);
    // The first and last positions are always among those chosen, and none repeats because target
    // is below n. Ten rows cut to 5 give 0, 2, 4, 6, 9.
    for (std::size_t i = 0; i < target; ++i) pos[i] = static_cast<std::size_t>(span * i / steps);
    return pos;
}

TablePtr decimate_per_device(const TablePtr& table, std::size_t target) {
    if (!table) return empty_table();
    if (table->empty() || table->find("t_pc") == nullptr) return table;
    try {
        std::vector<std::size_t> bounds;
        std::vector<std::size_t> order = group_by_device(*table, bounds);
        std::vector<std::size_t> rows;
        rows.reserve(std::min(order.size(), target * (bounds.size() - 1)));
        for (std::size_t g = 0; g + 1 < bounds.size(); ++g) {
            std::size_t n = bounds[g + 1] - bounds[g];
            // The target holds for each device, so a device with few rows keeps them all and the
            // whole result may exceed `target`.
            if (n <= target) {
                rows.insert(rows.end(), order.begin() + static_cast<std::ptrdiff_t>(bounds[g]),
                            order.begin() + static_cast<std::ptrdiff_t>(bounds[g + 1]));
            } else {
                for (std::size_t p : even_spread_positions(n, target)) rows.push_back(order[bounds[g] + p]);
            }
        }
        return with_rows(table, rows);
    } catch (...) {
        return empty_table();
    }
}

// Spreads over the table as a whole without regard to devices, so a device with few rows may lose
// all of them.
TablePtr even_spread_rows(const TablePtr& table, std::size_t target) {
    if (!table) return empty_table();
    if (table->rows <= target) return table;
    try {
        return with_rows(table, even_spread_positions(table->rows, target));
    } catch (...) {
        return empty_table();
    }
}

}  // namespace nh3::access
