/*
 * Builds the shown form of boards' live data: a time window, less the rows a clear mark hides,
 * with NH3 added, measurements smoothed and rows thinned to a chart's limit. A board with a stored
 * history is handled by row indices: `rows` lists the stored rows in view, `at` lists positions
 * within `rows` to show, and shaped_table turns both into a table. A board without one goes
 * through the table filters step by step. The entry points share load_board and catch exceptions
 * per call, or per board in the overview, giving an empty result.
 */
#include "access/view.hpp"

#include <algorithm>
#include <filesystem>

#include "access/live_state.hpp"
#include "access/live_tail.hpp"
#include "access/loading.hpp"
#include "access/nh3_column.hpp"
#include "access/shaping.hpp"
#include "core/clock.hpp"
#include "core/device_id.hpp"
#include "core/settings.hpp"

namespace nh3::access {

namespace {

// A board's live state for the time of one view; `exists` is false for an unsafe id or a board
// without live file (its table is empty without columns).
struct Loaded {
    bool exists = false;
    LiveView view;
};

Loaded load_board(std::string_view id) {
    Loaded b;
    auto path = core::live_file_path(id);
    if (!path) return b;
    std::error_code ec;
    // This overload reports failure through `ec` instead of throwing; a file that cannot be looked
    // up counts as absent.
    if (!std::filesystem::exists(*path, ec)) return b;
    b.exists = true;
    b.view = live_view(*path, id);
    return b;
}

bool is_measurement(std::string_view name) {
    return std::find(SMOOTHED_COLUMNS.begin(), SMOOTHED_COLUMNS.end(), name) != SMOOTHED_COLUMNS.end();
}

// Whether the mark hides stored row `i`.
bool hidden_by(const History& h, std::size_t i, const ClearMark& mark) {
    // A device-time mark hides each row whose device time is not after it. Otherwise the mark is
    // asked about the row's PC time together with its reading key.
    if (mark.device_time) return !h.device_time_after(i, *mark.device_time);
    return mark.received.covers(h.pc_at(i), h.key_at(i));
}

// The first stored row a mark of received readings may leave shown (rows are in PC-time order).
std::size_t first_not_before(const History& h, std::size_t first, const ClearMark* mark) {
    // Stored rows are ordered by PC time, not device time, so a device-time mark cannot be turned
    // into a first index and is tested row by row.
    if (mark == nullptr || mark->device_time) return first;
    return std::max(first, h.first_at_or_after(mark->received.pc_time));
}

// The stored rows of the board's table with a PC time at or after `start` (and after `after`)
// that the mark does not hide, in order.
std::vector<std::size_t> rows_in_view(const History& h, std::int64_t start, const ClearMark* mark,
                                      std::optional<DateTime> after) {
    // Both bounds are indices into rows in PC-time order, so the later one satisfies both.
    std::size_t first = std::max(h.shown_first(), h.first_at_or_after(start));
    if (after) {
        // At these two values *after + 1 would be NO_PC_TIME or beyond it, which is no usable time
        // to search from, so the answer is no rows.
        if (*after == NO_PC_TIME - 1 || *after == NO_PC_TIME) return {};
        first = std::max(first, h.first_at_or_after(*after + 1));
    }
    first = first_not_before(h, first, mark);
    // When the start lies behind the last dated row, this keeps last - first at zero instead of
    // letting it wrap to a huge reserve.
    const std::size_t last = std::max(first, h.dated_end());
    std::vector<std::size_t> rows;
    rows.reserve(last - first);
    for (std::size_t i = first; i < last; ++i) {
        if (mark == nullptr || !hidden_by(h, i, *mark)) rows.push_back(i);
    }
    return rows;
}

// Whether the board's table has a row in the window that the mark does not hide.
bool any_in_view(const History& h, std::int64_t start, const ClearMark* mark) {
    const std::size_t first = first_not_before(h, std::max(h.shown_first(), h.first_at_or_after(start)), mark);
    const std::size_t last = h.dated_end();
    // The test comes before the decrement, so the unsigned index cannot pass below `first`, and
    // the loop does not run when last <= first.
    for (std::size_t i = last; i-- > first;) {  // the latest rows pass a mark first
        if (mark == nullptr || !hidden_by(h, i, *mark)) return true;
    }
    return false;
}

// The NH3 column of the shown rows rows[at[i]], each the trailing mean over `rows` of the values
// computed per row (only the rows a mean needs are computed).
void add_nh3_column(Table& t, const History& h, const std::vector<std::size_t>& rows,
                    const std::vector<std::size_t>& at, long long smooth, const ammonia::Calibration& curve) {
    Column c;
    c.name = std::string(NH3_COLUMN);
    c.kind = Kind::Real;
    const StoredNh3 nh3(h, curve);
    // Window position k stands for stored row rows[k], so hidden rows do not enter a mean. With a
    // smoothing of 3, position 5 averages positions 3 to 5, whether or not 3 and 4 are shown.
    trailing_means_at([&](std::size_t k) { return nh3.at(rows[k]); }, rows.size(), smooth, at, c.real);
    t.columns.push_back(std::move(c));
}

// The table of the stored rows rows[at[i]], with the measurement columns smoothed over `rows`,
// and NH3 for a board with a calibration curve.
Table shaped_table(const History& h, std::string_view id, const std::vector<std::size_t>& rows,
                   const std::vector<std::size_t>& at, long long smooth) {
    // The table starts with the shown rows' own values. The means that replace them below are read
    // from the history over all of `rows`, so thinning does not change them.
    Table t = history_table(h, id, gather(rows, at));
    CalibrationsPtr calibrations = current_calibrations();
    if (const ammonia::Calibration* curve = curve_of(*calibrations, id); curve != nullptr && !rows.empty()) {
        add_nh3_column(t, h, rows, at, smooth, *curve);
    }
    // The NH3 column is already complete here: trailing_means_at returns the plain values for a
    // smoothing of 1 or less.
    if (smooth <= 1 || rows.empty()) return t;
    std::vector<double> means;
    for (Column& c : t.columns) {
        if ((c.kind != Kind::Integer && c.kind != Kind::Real) || !is_measurement(c.name)) continue;
        const NumberColumn* n = h.number(c.name);
        if (n == nullptr) continue;
        trailing_means_at([&](std::size_t k) { return h.value_at(n, rows[k]); }, rows.size(), smooth, at, means);
        // A mean of integers need not be an integer, so the column becomes Real. The swap releases
        // the integer storage, which clear() would keep.
        c.kind = Kind::Real;
        std::vector<std::int64_t>().swap(c.integer);
        c.real = means;
    }
    return t;
}

// The PC time of the board's latest row: the last dated stored row, as stored rows are in PC-time
// order; in a table read whole, the largest PC time.
std::optional<DateTime> latest_pc_time(const LiveView& view) {
    if (view.history != nullptr) {
        const History& h = *view.history;
        if (h.dated_end() == 0) return std::nullopt;
        return h.pc_at(h.dated_end() - 1);
    }
    std::optional<DateTime> latest;
    const Column* pc = view.table ? view.table->find("t_pc") : nullptr;
    if (pc == nullptr || pc->kind != Kind::DateTime) return latest;
    for (std::size_t r = 0; r < view.table->rows; ++r) {
        if (pc->valid[r] && (!latest || pc->integer[r] > *latest)) latest = pc->integer[r];
    }
    return latest;
}

// Zero means no limit. With 10 rows and a limit of 3, rows 7, 8 and 9 are kept.
TablePtr last_rows_of(const TablePtr& t, std::size_t last_rows) {
    if (last_rows == 0 || t->rows <= last_rows) return t;
    std::vector<std::size_t> rows(last_rows);
    for (std::size_t i = 0; i < last_rows; ++i) rows[i] = t->rows - last_rows + i;
    return std::make_shared<const Table>(gather(*t, rows));
}

}  // namespace

ClearMark ClearMark::from_device_time(std::int64_t ts_ms) {
    ClearMark mark;
    mark.device_time = ts_ms;
    return mark;
}

ClearMarks ClearMarks::same_for(const std::vector<std::string>& ids, std::optional<std::int64_t> mark) {
    ClearMarks marks;
    if (mark) {
        for (const std::string& id : ids) marks.by_board[id] = ClearMark::from_device_time(*mark);
    }
    return marks;
}

// The pointer leads into by_board, so it must not outlive the ClearMarks or the entry it came
// from.
const ClearMark* ClearMarks::mark_for(std::string_view id) const {
    auto it = by_board.find(id);
    return it == by_board.end() ? nullptr : &it->second;
}

// Works in two passes: the first finds the latest PC time, the second adds the key of each row at
// exactly that time, as several readings can share it. A table without any dated row gives no
// mark.
std::optional<ClearMark> clear_mark_of(const Table& t) {
    const Column* pc = t.find("t_pc");
    if (pc == nullptr || pc->kind != Kind::DateTime) return std::nullopt;
    std::optional<DateTime> latest;
    for (std::size_t r = 0; r < t.rows; ++r) {
        if (pc->valid[r] && (!latest || pc->integer[r] > *latest)) latest = pc->integer[r];
    }
    if (!latest) return std::nullopt;
    const std::vector<std::uint64_t> keys = row_reading_keys(t);
    ClearMark mark;
    mark.received.pc_time = *latest;
    for (std::size_t r = 0; r < t.rows; ++r) {
        if (pc->valid[r] && pc->integer[r] == *latest) mark.received.add(*latest, keys[r]);
    }
    return mark;
}

// Rows whose board has no mark, and rows without an id, pass unchanged. A marked row is kept if
// its device time, or its PC time and key, shows it to be outside the mark.
TablePtr clear_marks_filter(const TablePtr& table, const ClearMarks& marks) {
    if (!table) return empty_table();
    if (marks.by_board.empty() || table->empty()) return table;
    try {
        const Column* ts = table->find("ts_ms");
        const Column* pc = table->find("t_pc");
        const Column* dev = table->find("deviceId");
        // Filled at the first row that meets a mark of received readings, so the keys are computed
        // once and not at all when device-time marks are the only ones met.
        std::vector<std::uint64_t> keys;
        std::vector<std::size_t> keep;
        keep.reserve(table->rows);
        for (std::size_t r = 0; r < table->rows; ++r) {
            const ClearMark* mark = nullptr;
            if (dev != nullptr && dev->kind == Kind::Text && dev->valid[r]) mark = marks.mark_for(dev->text[r]);
            bool shown = mark == nullptr;
            if (mark != nullptr && mark->device_time) {
                shown = ts != nullptr && after_clear_mark(*ts, r, *mark->device_time);
            } else if (mark != nullptr) {
                // Rows without PC time are not received at a known moment: never in a view.
                if (keys.empty()) keys = row_reading_keys(*table);
                shown = pc != nullptr && pc->kind == Kind::DateTime && pc->valid[r] &&
                        !mark->received.covers(pc->integer[r], keys[r]);
            }
            if (shown) keep.push_back(r);
        }
        // Nothing was hidden, so the same shared table is handed back without a copy.
        if (keep.size() == table->rows) return table;
        return std::make_shared<const Table>(gather(*table, keep));
    } catch (...) {
        return empty_table();
    }
}

TablePtr clear_mark_filter(const TablePtr& table, const ClearMark* mark) {
    if (!table) return empty_table();
    if (mark == nullptr || table->empty()) return table;
    ClearMarks one;
    const Column* dev = table->find("deviceId");
    // The board is known from the first row's id, so the table is expected to hold a single board;
    // without an id there the table is returned as it is.
    if (dev == nullptr || dev->kind != Kind::Text || !dev->valid[0]) return table;
    one.by_board.emplace(dev->text[0], *mark);
    return clear_marks_filter(table, one);
}

TablePtr shape_board(std::string_view id, const ViewSpec& wanted) {
    try {
        Loaded b = load_board(id);
        if (!b.exists) return empty_table();
        const ClearMark* mark = wanted.clear.mark_for(id);
        if (b.view.history == nullptr) {
            // The order of these steps matters. Rows outside the window or hidden by the mark go
            // first, so they add nothing to a mean; NH3 is computed from single readings before
            // smoothing; thinning comes last, so the means use the rows it drops.
            TablePtr t = clear_mark_filter(live_window_filter(b.view.table, wanted.window_minutes, std::nullopt), mark);
            t = with_nh3_column(t, *current_calibrations(), id);
            t = smooth_points(t, wanted.smooth, SMOOTHED_COLUMNS);
            return even_spread_rows(t, core::MAX_TRACE_PTS);
        }
        const History& h = *b.view.history;
        std::int64_t start = window_start(wanted.window_minutes);
        // A zoom can narrow the window but not widen it. Rows before its start are not in `rows`,
        // so the first means after it cover fewer readings.
        if (wanted.span) start = std::max(start, wanted.span->first);
        std::vector<std::size_t> rows = rows_in_view(h, start, mark, std::nullopt);
        if (wanted.span) {
            // The zoom's end: rows are in PC-time order.
            while (!rows.empty() && h.pc_at(rows.back()) > wanted.span->second) rows.pop_back();
        }
        std::vector<std::size_t> at = even_spread_positions(rows.size(), core::MAX_TRACE_PTS);
        return std::make_shared<const Table>(shaped_table(h, id, rows, at, wanted.smooth));
    } catch (...) {
        return empty_table();
    }
}

// Chooses rows by their place, the stored index plus older_rows, instead of by position in the
// window. While the stride stays the same, a moving window therefore keeps choosing the same rows.
// The caller's `pick` then decides for which window positions values are computed.
StableRows shape_board_stable(std::string_view id, const ViewSpec& wanted, const PickRows& pick) {
    StableRows out;
    try {
        Loaded b = load_board(id);
        if (!b.exists || b.view.history == nullptr) return out;
        const History& h = *b.view.history;
        const std::vector<std::size_t> rows =
            rows_in_view(h, window_start(wanted.window_minutes), wanted.clear.mark_for(id), std::nullopt);
        const std::uint64_t base = h.older_rows;
        std::vector<std::size_t> at;  // window positions of the shown rows
        at.reserve(std::min(rows.size(), core::MAX_TRACE_PTS));
        if (rows.size() <= core::MAX_TRACE_PTS) {
            for (std::size_t k = 0; k < rows.size(); ++k) at.push_back(k);
        } else {
            // Multiples of the stride among span places number at most MAX_TRACE_PTS - 1; the last
            // row makes one more.
            const std::size_t span = rows.back() - rows.front() + 1;
            // Rounds span / (MAX_TRACE_PTS - 1) up. If the limit were 5 and the span 10, the
            // stride would be (10 + 3) / 4 = 3, and ten places in a row hold at most four
            // multiples of 3. Hidden rows inside the span count too, so fewer rows than the limit
            // may be chosen.
            out.stride = (span + core::MAX_TRACE_PTS - 2) / (core::MAX_TRACE_PTS - 1);
            for (std::size_t k = 0; k < rows.size(); ++k) {
                if ((base + rows[k]) % out.stride == 0) at.push_back(k);
            }
            // The newest row is shown whatever its place, and is not added twice when the stride
            // already chose it.
            if (at.empty() || at.back() != rows.size() - 1) at.push_back(rows.size() - 1);
        }
        out.usable = true;
        out.ids.reserve(at.size());
        out.times.reserve(at.size());
        for (std::size_t k : at) {
            out.ids.push_back(base + rows[k]);
            out.times.push_back(h.pc_at(rows[k]));
        }
        // With at least one row in view, `at` is not empty either, so front and back are valid
        // here.
        if (!rows.empty()) {
            out.window_first = base + rows.front();
            out.first_key = h.key_at(rows[at.front()]);
            out.last_key = h.key_at(rows[at.back()]);
        }
        // Counts the shown rows whose mean reaches back past the window's first row, so that it
        // covers fewer than `smooth` readings. With a smoothing of 5 and `at` holding 0, 3 and 6,
        // reach is 4 and head is 2.
        const std::size_t reach = wanted.smooth > 1 ? static_cast<std::size_t>(wanted.smooth) - 1 : 0;
        out.head = static_cast<std::size_t>(std::lower_bound(at.begin(), at.end(), reach) - at.begin());
        const FindPlace find = [&](std::uint64_t place) -> std::optional<PlacedRow> {
            // The first test must come before the subtraction, which would wrap for a place below
            // base.
            if (place < base || place - base >= h.stored()) return std::nullopt;
            const std::size_t i = static_cast<std::size_t>(place - base);
            PlacedRow row{h.key_at(i), h.pc_at(i), std::nullopt};
            // `rows` is ascending, so a binary search finds the row. A stored row outside the view
            // still gives its key and time, but no window position.
            auto it = std::lower_bound(rows.begin(), rows.end(), i);
            if (it != rows.end() && *it == i) row.window_position = static_cast<std::size_t>(it - rows.begin());
            return row;
        };
        // `pick` sees the ids, times and head already filled in, while `values` is still to come.
        // The values follow the positions it returns, so their rows need not match `ids` one to
        // one.
        const std::vector<std::size_t> picked = pick(out, at, find);
        out.values = shaped_table(h, id, rows, picked, wanted.smooth);
    } catch (...) {
        // `out` may be half filled by now, so a fresh result is returned instead.
        return StableRows{};
    }
    return out;
}

std::optional<DrawnBuckets> board_buckets(std::string_view id, const ViewSpec& wanted) {
    // Written as a negated comparison so that a NaN window also returns nothing.
    if (!(wanted.window_minutes > LONGEST_RAW_WINDOW_MINUTES)) return std::nullopt;
    try {
        Loaded b = load_board(id);
        if (!b.exists || b.view.history == nullptr) return std::nullopt;
        const History& h = *b.view.history;
        std::optional<std::int64_t> earliest = h.buckets.earliest();
        if (!earliest) return std::nullopt;
        std::int64_t from = std::max(window_start(wanted.window_minutes), *earliest);
        const ClearMark* mark = wanted.clear.mark_for(id);
        // One microsecond past the mark's time, so readings at that very moment are outside the
        // range as well.
        if (mark != nullptr && !mark->device_time) from = std::max(from, mark->received.pc_time + 1);
        // The range excludes its end, so 1 is added here to include the present microsecond, and
        // below to include the zoom's last one.
        std::int64_t to = local_datetime(core::now()) + 1;
        if (wanted.span) {
            from = std::max(from, wanted.span->first);
            to = std::min(to, wanted.span->second + 1);
        }
        // Raw rows when they are all kept and few enough for the charts.
        const bool kept = h.older_rows == 0 || (h.stored() > 0 && h.pc_at(h.shown_first()) <= from);
        // A count exactly at the limit still leaves the board to its raw rows.
        if (kept && readings_in(h.buckets, from, to) <= core::MAX_TRACE_PTS) return std::nullopt;
        // A bucket draws three points (minimum, mean, maximum): the chart's points hold a third as
        // many buckets as raw rows.
        return drawn_buckets(h.buckets, from, to, core::MAX_TRACE_PTS / 3);
    } catch (...) {
        return std::nullopt;
    }
}

// Each board adds exactly one table, empty when it has no file or fails, so out[k] belongs to
// ids[k] and one failing board does not affect the others.
std::vector<TablePtr> shape_overview(const std::vector<std::string>& ids, const ViewSpec& wanted, std::size_t last_rows,
                                     std::vector<std::optional<DateTime>>* latest_pc) {
    std::vector<TablePtr> out;
    out.reserve(ids.size());
    if (latest_pc != nullptr) latest_pc->assign(ids.size(), std::nullopt);
    for (std::size_t k = 0; k < ids.size(); ++k) {
        const std::string& id = ids[k];
        try {
            Loaded b = load_board(id);
            if (!b.exists) {
                out.push_back(empty_table());
                continue;
            }
            // Taken from the board's whole live state before the window and mark apply, so a board
            // with no shown rows can still report its latest time.
            if (latest_pc != nullptr) (*latest_pc)[k] = latest_pc_time(b.view);
            const ClearMark* mark = wanted.clear.mark_for(id);
            if (b.view.history == nullptr) {
                TablePtr t =
                    clear_mark_filter(live_window_filter(b.view.table, wanted.window_minutes, std::nullopt), mark);
                t = with_nh3_column(t, *current_calibrations(), id);
                t = smooth_points(t, wanted.smooth, SMOOTHED_COLUMNS);
                t = decimate_per_device(t, core::MAX_TRACE_PTS);
                out.push_back(last_rows_of(t, last_rows));
                continue;
            }
            const History& h = *b.view.history;
            std::vector<std::size_t> rows = rows_in_view(h, window_start(wanted.window_minutes), mark, std::nullopt);
            std::vector<std::size_t> at = even_spread_positions(rows.size(), core::MAX_TRACE_PTS);
            // Only the list of shown positions is shortened; `rows` stays whole, so the first
            // remaining row still gets a mean over the readings before it.
            if (last_rows > 0 && at.size() > last_rows)
                at.erase(at.begin(), at.end() - static_cast<std::ptrdiff_t>(last_rows));
            out.push_back(std::make_shared<const Table>(shaped_table(h, id, rows, at, wanted.smooth)));
        } catch (...) {
            out.push_back(empty_table());
        }
    }
    return out;
}

// Collects the window's rows of several boards, joins them, and then applies marks, NH3 and
// smoothing once to the joined table. No thinning takes place here.
JoinedRows shape_rows(const std::vector<std::string>& ids, const ViewSpec& wanted) {
    JoinedRows out;
    out.table = empty_table();
    try {
        std::vector<TablePtr> parts;
        const std::int64_t start = window_start(wanted.window_minutes);
        for (const std::string& id : ids) {
            Loaded b = load_board(id);
            if (!b.exists) continue;
            std::optional<DateTime> after;
            if (auto it = wanted.after_pc.find(id); it != wanted.after_pc.end()) after = it->second;
            if (b.view.history == nullptr) {
                const TablePtr& full = b.view.table;
                if (full->empty()) continue;
                if (b.view.pc_supplied) out.pc_supplied.push_back(id);
                TablePtr t = live_window_filter(full, wanted.window_minutes, std::nullopt);
                // Judged before the rows up to `after` are cut, so a caller can tell a window
                // without rows from one that merely has nothing newer.
                out.window_has_rows |= !clear_mark_filter(t, wanted.clear.mark_for(id))->empty();
                if (after && !t->empty()) {
                    const Column* pc = t->find("t_pc");
                    std::vector<std::size_t> keep;
                    for (std::size_t r = 0; r < t->rows; ++r) {
                        if (pc->valid[r] && pc->integer[r] > *after) keep.push_back(r);
                    }
                    t = std::make_shared<const Table>(gather(*t, keep));
                }
                parts.push_back(std::move(t));
                continue;
            }
            const History& h = *b.view.history;
            if (h.parsed_rows == 0) continue;  // a header alone: the selection leaves the board out
            // One visible row in any board settles the answer, so later stored boards skip the
            // search.
            if (!out.window_has_rows) out.window_has_rows = any_in_view(h, start, wanted.clear.mark_for(id));
            // No mark is passed because the marks are applied to the joined table below.
            std::vector<std::size_t> rows = rows_in_view(h, start, nullptr, after);
            parts.push_back(std::make_shared<const Table>(history_table(h, id, rows)));
        }
        // The clear marks on the joined rows, each by its board's mark.
        TablePtr joined = clear_marks_filter(join_tables(parts), wanted.clear);
        // The marks have already been applied, so hidden rows take no part in the means that
        // follow.
        joined = with_nh3_column(joined, *current_calibrations());
        out.table = smooth_points(joined, wanted.smooth, SMOOTHED_COLUMNS);
    } catch (...) {
        // Just the table is emptied; pc_supplied and window_has_rows keep what was gathered before
        // the failure.
        out.table = empty_table();
    }
    return out;
}

}  // namespace nh3::access
