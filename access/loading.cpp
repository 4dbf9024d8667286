#include "access/loading.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include "access/catalogue.hpp"
#include "access/live_state.hpp"
#include "access/live_tail.hpp"
#include "access/reading_key.hpp"
#include "core/device_id.hpp"
#include "core/settings.hpp"

namespace nh3::access {

namespace {

// The PC time of every row of a table as read, as a sort key (NO_PC_TIME when missing): the parsed
// `t_pc` texts, or the current local date-time on every row when the file has no such column.
// Kept per thread: a fresh vector would cost its first touch at every tick.
const std::vector<std::int64_t>& pc_keys(const Table& t) {
    thread_local std::vector<std::int64_t> keys;
    keys.resize(t.rows);
    const Column* src = t.find("t_pc");
    if (src == nullptr) {
        std::fill(keys.begin(), keys.end(), local_datetime(core::now()));
        return keys;
    }
    for (std::size_t r = 0; r < t.rows; ++r) {
        std::optional<DateTime> v;
        if (src->kind == Kind::Text) {
            if (src->valid[r]) v = parse_pc_time_iso(src->text[r]);
        } else if (src->kind == Kind::DateTime && src->valid[r]) {
            v = src->integer[r];
        }
        keys[r] = v.value_or(NO_PC_TIME);
    }
    return keys;
}

// Whether the rows are plainly one reading each: one device id, device times rising strictly
// down the file, and rows without device time at PC times rising strictly among themselves (an
// exact copy shares its PC time). The usual live file: one board, a clock that never went back.
bool no_repeated_reading(const Table& t, const std::vector<std::int64_t>& pc) {
    const Column* ts = t.find("ts_ms");
    const Column* ids = t.find("deviceId");
    if (ids != nullptr && ids->kind == Kind::Text) {
        for (std::size_t r = 1; r < t.rows; ++r) {
            if (ids->valid[r] != ids->valid[0] || ids->text[r] != ids->text[0]) return false;
        }
    }
    if (ts != nullptr && ts->kind != Kind::Integer && ts->kind != Kind::Real) return false;
    bool any_ts = false, any_pc = false;
    std::int64_t last_int = 0;
    double last_real = 0;
    std::int64_t last_pc = 0;
    for (std::size_t r = 0; r < t.rows; ++r) {
        if (ts != nullptr && ts->kind == Kind::Integer) {
            if (any_ts && ts->integer[r] <= last_int) return false;
            last_int = ts->integer[r];
            any_ts = true;
            continue;
        }
        if (ts != nullptr && !std::isnan(ts->real[r])) {
            if (any_ts && !(ts->real[r] > last_real)) return false;
            last_real = ts->real[r];
            any_ts = true;
            continue;
        }
        if (any_pc && pc[r] <= last_pc) return false;
        last_pc = pc[r];
        any_pc = true;
    }
    return true;
}

// Row positions by PC time ascending, missing last, equal times in their order.
std::vector<std::size_t> pc_order(const std::vector<std::int64_t>& pc, std::size_t n) {
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    if (!std::is_sorted(pc.begin(), pc.begin() + static_cast<std::ptrdiff_t>(n))) {
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return pc[a] < pc[b]; });
    }
    return order;
}

struct Reading {
    std::uint64_t key;
    std::uint32_t group;
    std::uint32_t rank;  // position in PC-time order
    bool operator<(const Reading& o) const {
        if (group != o.group) return group < o.group;
        if (key != o.key) return key < o.key;
        return rank < o.rank;
    }
};

// One row per reading: of the rows of one device id holding one reading (reading_key.hpp), the
// one earliest in PC-time order stays. Returns the kept positions in PC-time order.
std::vector<std::size_t> one_row_per_reading(const Table& t, const std::vector<std::int64_t>& pc) {
    std::vector<std::size_t> order = pc_order(pc, t.rows);
    if (no_repeated_reading(t, pc)) return order;

    const std::vector<std::uint32_t> group = device_groups(t).of_row;
    const std::vector<std::uint64_t> keys = row_reading_keys(t);
    std::vector<Reading> readings(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        std::size_t r = order[i];
        readings[i] = Reading{keys[r], group[r], static_cast<std::uint32_t>(i)};
    }
    std::sort(readings.begin(), readings.end());
    std::vector<std::uint8_t> drop(order.size(), 0);
    for (std::size_t i = 1; i < readings.size(); ++i) {
        if (readings[i].group == readings[i - 1].group && readings[i].key == readings[i - 1].key) {
            drop[readings[i].rank] = 1;
        }
    }
    std::vector<std::size_t> kept;
    kept.reserve(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (!drop[i]) kept.push_back(order[i]);
    }
    return kept;
}

Column text_column(std::string name, std::size_t rows, std::string_view value) {
    Column c;
    c.name = std::move(name);
    c.kind = Kind::Text;
    c.text.assign(rows, std::string(value));
    c.valid.assign(rows, 1);
    return c;
}

// The rows to keep: either the range [first, first + count) in file order, or the positions.
struct Kept {
    std::size_t first = 0, count = 0;
    std::vector<std::size_t> rows;
    bool range = true;
};

// A column, or a vector of values, cut to the kept rows.
template <typename Values>
Values take(const Values& v, const Kept& k) {
    return k.range ? slice(v, k.first, k.count) : gather(v, k.rows);
}

// The kind of a joined column: integer only when integer in every table; real when numeric in
// the first table that has it; otherwise that table's kind.
Kind joined_kind(const std::vector<TablePtr>& tables, const std::string& name) {
    bool all_integer = true;
    std::optional<Kind> first;
    for (const TablePtr& t : tables) {
        const Column* c = t->find(name);
        if (c == nullptr || c->kind != Kind::Integer) all_integer = false;
        if (c != nullptr && !first) first = c->kind;
    }
    if (all_integer) return Kind::Integer;
    if (*first == Kind::Integer) return Kind::Real;
    return *first;
}

// `load` of the board's live file; the empty table for an unsafe id, a missing file or a failure.
template <typename Load>
TablePtr from_live_file(std::string_view device_id, Load load) {
    try {
        auto path = core::live_file_path(device_id);
        if (!path) return empty_table();
        std::error_code ec;
        if (!std::filesystem::exists(*path, ec)) return empty_table();
        return load(*path);
    } catch (...) {
        return empty_table();
    }
}

}  // namespace

// The reconciled table: the kept rows (at most `max_rows`, the latest), PC times parsed, absent
// columns added, and the device id set on every row when one is given.
Table reconcile_board(const Table& t, std::optional<std::string_view> device_id, std::size_t max_rows) {
    const std::vector<std::int64_t>& pc = pc_keys(t);
    Kept kept;
    if (std::is_sorted(pc.begin(), pc.end()) && no_repeated_reading(t, pc)) {
        kept.count = std::min(t.rows, max_rows);
        kept.first = t.rows - kept.count;
    } else {
        kept.range = false;
        kept.rows = one_row_per_reading(t, pc);
        if (kept.rows.size() > max_rows) {
            kept.rows.erase(kept.rows.begin(), kept.rows.end() - static_cast<std::ptrdiff_t>(max_rows));
        }
        kept.count = kept.rows.size();
    }

    Column pc_col;
    pc_col.name = "t_pc";
    pc_col.kind = Kind::DateTime;
    pc_col.integer = take(pc, kept);
    pc_col.valid.resize(pc_col.integer.size());
    for (std::size_t i = 0; i < pc_col.integer.size(); ++i) {
        pc_col.valid[i] = pc_col.integer[i] != NO_PC_TIME;
        if (!pc_col.valid[i]) pc_col.integer[i] = 0;
    }

    Table out;
    out.rows = kept.count;
    out.reading_keys = take(row_reading_keys(t), kept);
    out.columns.reserve(t.columns.size() + 4);
    bool has_pc = false, has_src = false, has_ts = false, has_id = false;
    for (const Column& c : t.columns) {
        if (c.name == "t_pc") {
            if (!has_pc) out.columns.push_back(std::move(pc_col));  // a second column of that name goes
        } else if (c.name == "deviceId" && device_id) {
            if (!has_id) out.columns.push_back(text_column("deviceId", kept.count, *device_id));
        } else {
            out.columns.push_back(take(c, kept));
        }
        has_pc |= c.name == "t_pc";
        has_src |= c.name == "src";
        has_ts |= c.name == "ts_ms";
        has_id |= c.name == "deviceId";
    }
    if (!has_pc) out.columns.push_back(std::move(pc_col));
    if (!has_ts) out.columns.push_back(missing_column("ts_ms", Kind::Real, kept.count));
    if (!has_id) out.columns.push_back(text_column("deviceId", kept.count, device_id.value_or("UNK")));
    if (!has_src) out.columns.push_back(text_column("src", kept.count, "ws"));
    return out;
}

std::vector<std::size_t> reading_order(const Table& t, std::vector<std::int64_t>& pc) {
    pc = pc_keys(t);
    if (std::is_sorted(pc.begin(), pc.end()) && no_repeated_reading(t, pc)) {
        std::vector<std::size_t> all(t.rows);
        std::iota(all.begin(), all.end(), std::size_t{0});
        return all;
    }
    return one_row_per_reading(t, pc);
}

TablePtr prefer_ws_rows(const Table& as_read) {
    try {
        if (as_read.rows == 0) return std::make_shared<const Table>(as_read);
        return std::make_shared<const Table>(
            reconcile_board(as_read, std::nullopt, std::numeric_limits<std::size_t>::max()));
    } catch (...) {
        return empty_table();
    }
}

TablePtr load_data_for_whole(std::string_view device_id) {
    return from_live_file(device_id, [&](const std::filesystem::path& path) -> TablePtr {
        TablePtr as_read = _read_csv_safe(path);
        if (as_read->rows == 0) return as_read;
        return std::make_shared<const Table>(reconcile_board(*as_read, device_id, kept_rows_limit()));
    });
}

TablePtr load_data_for(std::string_view device_id) {
    return from_live_file(device_id, [&](const std::filesystem::path& path) -> TablePtr {
        LiveView view = live_view(path, device_id);
        if (view.history == nullptr) return view.table;
        const History& h = *view.history;
        return std::make_shared<const Table>(history_table(h, device_id, h.shown_first(), h.stored()));
    });
}

std::optional<int> history_read_percent(std::string_view device_id) {
    auto path = core::live_file_path(device_id);
    if (!path) return std::nullopt;
    return whole_read_percent(*path);
}

TablePtr load_data_multi(const std::vector<std::string>& device_ids) {
    try {
        std::vector<TablePtr> tables;
        for (const std::string& id : device_ids) {
            TablePtr t = load_data_for(id);
            if (!t->empty()) tables.push_back(std::move(t));
        }
        return join_tables(tables);
    } catch (...) {
        return empty_table();
    }
}

TablePtr join_tables(const std::vector<TablePtr>& tables) {
    try {
        if (tables.empty()) return empty_table();
        if (tables.size() == 1) return tables.front();

        // Merge by PC time; equal times keep the selection's order, then each table's order.
        std::vector<const Column*> pcs;
        for (const TablePtr& t : tables) pcs.push_back(t->find("t_pc"));
        std::vector<std::size_t> head(tables.size(), 0);
        std::vector<std::pair<std::uint32_t, std::size_t>> rows;
        std::size_t total = 0;
        for (const TablePtr& t : tables) total += t->rows;
        rows.reserve(total);
        auto key = [&](std::size_t k) {
            const Column* pc = pcs[k];
            std::size_t r = head[k];
            return pc->valid[r] ? pc->integer[r] : NO_PC_TIME;
        };
        for (std::size_t n = 0; n < total; ++n) {
            std::size_t best = tables.size();
            std::int64_t best_key = 0;
            for (std::size_t k = 0; k < tables.size(); ++k) {
                if (head[k] == tables[k]->rows) continue;
                std::int64_t kk = key(k);
                if (best == tables.size() || kk < best_key) {
                    best = k;
                    best_key = kk;
                }
            }
            rows.emplace_back(static_cast<std::uint32_t>(best), head[best]++);
        }

        std::vector<std::string> names;
        for (const TablePtr& t : tables) {
            for (const Column& c : t->columns) {
                if (std::find(names.begin(), names.end(), c.name) == names.end()) names.push_back(c.name);
            }
        }
        auto out = std::make_shared<Table>();
        out->rows = total;
        bool keyed = true;
        for (const TablePtr& t : tables) keyed &= t->reading_keys.size() == t->rows;
        if (keyed) {
            out->reading_keys.reserve(total);
            for (auto [k, r] : rows) out->reading_keys.push_back(tables[k]->reading_keys[r]);
        }
        for (const std::string& name : names) {
            Kind kind = joined_kind(tables, name);
            Column col = missing_column(name, kind, 0);
            col.kind = kind;
            std::vector<const Column*> parts;
            for (const TablePtr& t : tables) {
                const Column* c = t->find(name);
                parts.push_back(c != nullptr && (c->kind == kind || (kind == Kind::Real && c->kind == Kind::Integer))
                                    ? c
                                    : nullptr);
            }
            switch (kind) {
                case Kind::Integer:
                    col.integer.reserve(total);
                    for (auto [k, r] : rows) col.integer.push_back(parts[k]->integer[r]);
                    break;
                case Kind::Real:
                    col.real.reserve(total);
                    for (auto [k, r] : rows) {
                        col.real.push_back(parts[k] ? parts[k]->as_double(r)
                                                    : std::numeric_limits<double>::quiet_NaN());
                    }
                    break;
                case Kind::Text:
                    col.text.reserve(total);
                    col.valid.reserve(total);
                    for (auto [k, r] : rows) {
                        bool ok = parts[k] && parts[k]->valid[r];
                        col.text.push_back(ok ? parts[k]->text[r] : std::string());
                        col.valid.push_back(ok);
                    }
                    break;
                case Kind::DateTime:
                    col.integer.reserve(total);
                    col.valid.reserve(total);
                    for (auto [k, r] : rows) {
                        bool ok = parts[k] && parts[k]->valid[r];
                        col.integer.push_back(ok ? parts[k]->integer[r] : 0);
                        col.valid.push_back(ok);
                    }
                    break;
            }
            out->columns.push_back(std::move(col));
        }
        return out;
    } catch (...) {
        return empty_table();
    }
}

}  // namespace nh3::access
