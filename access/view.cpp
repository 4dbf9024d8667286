#include "access/view.hpp"

#include <algorithm>
#include <filesystem>

#include "access/live_state.hpp"
#include "access/live_tail.hpp"
#include "access/loading.hpp"
#include "access/shaping.hpp"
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
    if (!std::filesystem::exists(*path, ec)) return b;
    b.exists = true;
    b.view = live_view(*path, id);
    return b;
}

bool is_measurement(std::string_view name) {
    return std::find(SMOOTHED_COLUMNS.begin(), SMOOTHED_COLUMNS.end(), name) != SMOOTHED_COLUMNS.end();
}

// The stored rows of the board's table with a PC time at or after `start` (and after `after`),
// and a device time after `mark`, in order.
std::vector<std::size_t> rows_in_view(const History& h, std::int64_t start, std::optional<std::int64_t> mark,
                                      std::optional<DateTime> after) {
    std::size_t first = std::max(h.shown_first(), h.first_at_or_after(start));
    if (after) {
        if (*after == NO_PC_TIME - 1 || *after == NO_PC_TIME) return {};
        first = std::max(first, h.first_at_or_after(*after + 1));
    }
    const std::size_t last = std::max(first, h.dated_end());
    std::vector<std::size_t> rows;
    if (!mark) {
        rows.resize(last - first);
        for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = first + i;
        return rows;
    }
    const NumberColumn* ts = h.ts();
    if (ts == nullptr) return rows;  // no device times: nothing is after a mark
    rows.reserve(last - first);
    for (std::size_t i = first; i < last; ++i) {
        bool after_mark = ts->integer ? ts->ints[h.head + i] > *mark : real_after_mark(ts->reals[h.head + i], *mark);
        if (after_mark) rows.push_back(i);
    }
    return rows;
}

// Whether the board's table has a row in the window after `mark`.
bool any_in_view(const History& h, std::int64_t start, std::optional<std::int64_t> mark) {
    const std::size_t first = std::max(h.shown_first(), h.first_at_or_after(start));
    const std::size_t last = h.dated_end();
    if (first >= last) return false;
    if (!mark) return true;
    const NumberColumn* ts = h.ts();
    if (ts == nullptr) return false;
    for (std::size_t i = last; i-- > first;) {  // the latest rows pass a mark first
        if (ts->integer ? ts->ints[h.head + i] > *mark : real_after_mark(ts->reals[h.head + i], *mark)) return true;
    }
    return false;
}

// The table of the stored rows rows[at[i]], with the measurement columns smoothed over `rows`.
Table shaped_table(const History& h, std::string_view id, const std::vector<std::size_t>& rows,
                   const std::vector<std::size_t>& at, long long smooth) {
    Table t = history_table(h, id, gather(rows, at));
    if (smooth <= 1 || rows.empty()) return t;
    std::vector<double> means;
    for (Column& c : t.columns) {
        if ((c.kind != Kind::Integer && c.kind != Kind::Real) || !is_measurement(c.name)) continue;
        const NumberColumn* n = h.number(c.name);
        if (n == nullptr) continue;
        trailing_means_at([&](std::size_t k) { return n->value(h.head + rows[k]); }, rows.size(), smooth, at, means);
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

TablePtr last_rows_of(const TablePtr& t, std::size_t last_rows) {
    if (last_rows == 0 || t->rows <= last_rows) return t;
    std::vector<std::size_t> rows(last_rows);
    for (std::size_t i = 0; i < last_rows; ++i) rows[i] = t->rows - last_rows + i;
    return std::make_shared<const Table>(gather(*t, rows));
}

}  // namespace

ClearMarks ClearMarks::same_for(const std::vector<std::string>& ids, std::optional<std::int64_t> mark) {
    ClearMarks marks;
    if (mark) {
        for (const std::string& id : ids) marks.by_board[id] = *mark;
    }
    return marks;
}

std::optional<std::int64_t> ClearMarks::mark_for(std::string_view id) const {
    auto it = by_board.find(id);
    if (it == by_board.end()) return std::nullopt;
    return it->second;
}

TablePtr clear_marks_filter(const TablePtr& table, const ClearMarks& marks) {
    if (!table) return empty_table();
    if (marks.by_board.empty() || table->empty()) return table;
    try {
        const Column* ts = table->find("ts_ms");
        const Column* dev = table->find("deviceId");
        std::vector<std::size_t> keep;
        keep.reserve(table->rows);
        for (std::size_t r = 0; r < table->rows; ++r) {
            std::optional<std::int64_t> mark;
            if (dev != nullptr && dev->kind == Kind::Text && dev->valid[r]) mark = marks.mark_for(dev->text[r]);
            if (!mark || (ts != nullptr && after_clear_mark(*ts, r, *mark))) keep.push_back(r);
        }
        if (keep.size() == table->rows) return table;
        return std::make_shared<const Table>(gather(*table, keep));
    } catch (...) {
        return empty_table();
    }
}

TablePtr shape_board(std::string_view id, const ViewSpec& wanted) {
    try {
        Loaded b = load_board(id);
        if (!b.exists) return empty_table();
        std::optional<std::int64_t> mark = wanted.clear.mark_for(id);
        if (b.view.history == nullptr) {
            TablePtr t = live_window_filter(b.view.table, wanted.window_minutes, mark);
            t = smooth_points(t, wanted.smooth, SMOOTHED_COLUMNS);
            return even_spread_rows(t, core::MAX_TRACE_PTS);
        }
        const History& h = *b.view.history;
        std::vector<std::size_t> rows = rows_in_view(h, window_start(wanted.window_minutes), mark, std::nullopt);
        std::vector<std::size_t> at = even_spread_positions(rows.size(), core::MAX_TRACE_PTS);
        return std::make_shared<const Table>(shaped_table(h, id, rows, at, wanted.smooth));
    } catch (...) {
        return empty_table();
    }
}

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
            if (latest_pc != nullptr) (*latest_pc)[k] = latest_pc_time(b.view);
            std::optional<std::int64_t> mark = wanted.clear.mark_for(id);
            if (b.view.history == nullptr) {
                TablePtr t = live_window_filter(b.view.table, wanted.window_minutes, mark);
                t = smooth_points(t, wanted.smooth, SMOOTHED_COLUMNS);
                t = decimate_per_device(t, core::MAX_TRACE_PTS);
                out.push_back(last_rows_of(t, last_rows));
                continue;
            }
            const History& h = *b.view.history;
            std::vector<std::size_t> rows = rows_in_view(h, window_start(wanted.window_minutes), mark, std::nullopt);
            std::vector<std::size_t> at = even_spread_positions(rows.size(), core::MAX_TRACE_PTS);
            if (last_rows > 0 && at.size() > last_rows)
                at.erase(at.begin(), at.end() - static_cast<std::ptrdiff_t>(last_rows));
            out.push_back(std::make_shared<const Table>(shaped_table(h, id, rows, at, wanted.smooth)));
        } catch (...) {
            out.push_back(empty_table());
        }
    }
    return out;
}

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
                out.window_has_rows |=
                    !live_window_filter(t, wanted.window_minutes, wanted.clear.mark_for(id))->empty();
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
            if (!out.window_has_rows) out.window_has_rows = any_in_view(h, start, wanted.clear.mark_for(id));
            std::vector<std::size_t> rows = rows_in_view(h, start, std::nullopt, after);
            parts.push_back(std::make_shared<const Table>(history_table(h, id, rows)));
        }
        // The clear marks on the joined device times, as the window of the joined table takes them.
        TablePtr joined = clear_marks_filter(join_tables(parts), wanted.clear);
        out.table = smooth_points(joined, wanted.smooth, SMOOTHED_COLUMNS);
    } catch (...) {
        out.table = empty_table();
    }
    return out;
}

}  // namespace nh3::access
