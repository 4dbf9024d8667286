#include "dashboard/chart_change.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "dashboard/answer_text.hpp"
#include "dashboard/chart_gaps.hpp"
#include "dashboard/charts.hpp"

namespace nh3::dashboard {

using nh3::access::Column;
using nh3::access::StableRows;
using nlohmann::json;

namespace {

// A PC time (local wall time in microseconds) as epoch milliseconds: the chart library shows
// numbers as UTC, so the axis reads the local time.
void put_time(std::string& out, nh3::access::DateTime t) {
    char buf[24];
    auto end = std::to_chars(buf, buf + sizeof buf, t / 1000).ptr;
    out.append(buf, end);
}

std::string key_text(std::uint64_t key) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(key));
    return buf;
}

// What a page keeps of its last answer, as the revision it sends back; nothing when it is not one.
struct Held {
    std::uint64_t stride = 0, start = 0, first = 0, last = 0, n = 0, points = 0;
    std::string first_key, last_key;
    std::vector<std::uint64_t> gaps;
    double last_x = 0;
    json last_y;
};

template <typename T>
bool read_number(const json& o, const char* name, T& out) {
    auto it = o.find(name);
    if (it == o.end() || !it->is_number_unsigned()) return false;
    out = it->get<T>();
    return true;
}

std::optional<Held> held_of(const json& held, const json& view) {
    if (!held.is_object()) return std::nullopt;
    for (const auto& [name, value] : view.items()) {
        auto it = held.find(name);
        if (it == held.end() || *it != value) return std::nullopt;
    }
    Held h;
    if (!read_number(held, "stride", h.stride) || !read_number(held, "start", h.start) ||
        !read_number(held, "first", h.first) || !read_number(held, "last", h.last) || !read_number(held, "n", h.n) ||
        !read_number(held, "points", h.points)) {
        return std::nullopt;
    }
    auto fkey = held.find("fkey"), key = held.find("key"), gaps = held.find("gaps"), lastx = held.find("lastx"),
         lasty = held.find("lasty");
    if (fkey == held.end() || !fkey->is_string() || key == held.end() || !key->is_string() || gaps == held.end() ||
        !gaps->is_array() || lastx == held.end() || !lastx->is_number() || lasty == held.end() || !lasty->is_array()) {
        return std::nullopt;
    }
    h.first_key = fkey->get<std::string>();
    h.last_key = key->get<std::string>();
    for (const json& g : *gaps) {
        if (!g.is_number_unsigned()) return std::nullopt;
        h.gaps.push_back(g.get<std::uint64_t>());
    }
    if (!std::is_sorted(h.gaps.begin(), h.gaps.end())) return std::nullopt;
    h.last_x = lastx->get<double>();
    h.last_y = *lasty;
    return h;
}

// The change from what the page holds to the rows shown now, in shown positions.
struct Change {
    std::size_t drop = 0;           // entries at the start
    std::size_t trim = 0;           // entries at the end
    std::size_t head = 0;           // shown rows whose values are sent again
    std::size_t last_shown = 0;     // shown rows up to the page's last one, that one excluded
    bool last_kept = true;          // the page's last row is still shown
    std::size_t last_position = 0;  // its position among the window's rows
    std::size_t append_from = 0;    // first shown row the page does not hold
};

std::size_t count_up_to(const std::vector<std::uint64_t>& sorted, std::uint64_t limit) {
    return static_cast<std::size_t>(std::upper_bound(sorted.begin(), sorted.end(), limit) - sorted.begin());
}

// The change, when the page's rows are still the rows shown now up to its last one (the window
// moved on, rows came in); nothing when anything else differs.
std::optional<Change> plan_change(const Held& held, const StableRows& now, const std::vector<std::size_t>& gaps,
                                  const nh3::access::FindPlace& find) {
    if (now.ids.empty() || held.n == 0 || held.stride != now.stride || now.window_first < held.start ||
        now.ids.front() < held.first) {
        return std::nullopt;
    }
    if (held.points != held.n + held.gaps.size()) return std::nullopt;
    std::optional<nh3::access::PlacedRow> first = find(held.first), last = find(held.last);
    // The places name the same readings: rows taken in before them (or let go) would move them.
    if (!last || !last->window_position || key_text(last->key) != held.last_key ||
        static_cast<double>(last->time / 1000) != held.last_x) {
        return std::nullopt;
    }
    if (first && key_text(first->key) != held.first_key) return std::nullopt;
    if (!first && held.first >= now.window_first) return std::nullopt;

    Change c;
    auto at_last = std::lower_bound(now.ids.begin(), now.ids.end(), held.last);
    c.last_shown = static_cast<std::size_t>(at_last - now.ids.begin());
    c.last_kept = at_last != now.ids.end() && *at_last == held.last;
    c.last_position = *last->window_position;
    c.append_from = c.last_shown + (c.last_kept ? 1 : 0);
    if (held.n < c.last_shown + 1) return std::nullopt;
    const std::size_t dropped = static_cast<std::size_t>(held.n) - c.last_shown - 1;
    c.head = now.window_first != held.start ? std::min(now.head, now.ids.size()) : 0;
    if (c.head > c.last_shown) return std::nullopt;

    // The line breaks at the same rows: those the page holds past the new first row, now and then.
    const std::uint64_t first_now = now.ids.front();
    std::vector<std::uint64_t> before_now;
    for (std::size_t p : gaps) {
        if (p < c.append_from) before_now.push_back(now.ids[p]);
    }
    std::vector<std::uint64_t> before_held;
    for (std::uint64_t g : held.gaps) {
        if (g > first_now && (g < held.last || (c.last_kept && g == held.last))) before_held.push_back(g);
    }
    if (before_now != before_held) return std::nullopt;
    c.drop = dropped + count_up_to(held.gaps, first_now);
    c.trim = c.last_kept ? 0 : 1 + (std::binary_search(held.gaps.begin(), held.gaps.end(), held.last) ? 1 : 0);
    return c;
}

// The arrays of the shown rows [from, to) as text, with a null before each row where the line
// breaks (also before the first one written, which follows a row the page holds).
struct Writer {
    const StableRows& rows;
    const std::vector<std::size_t>& gaps;  // shown positions where the line breaks
    std::size_t value_base = 0;            // values row of shown position `from`

    template <typename Put>
    void entries(std::string& out, std::size_t from, std::size_t to, Put put) const {
        out += '[';
        auto gap = std::lower_bound(gaps.begin(), gaps.end(), from);
        bool comma = false;
        for (std::size_t p = from; p < to; ++p) {
            if (comma) out += ',';
            comma = true;
            if (gap != gaps.end() && *gap == p) {
                out += "null,";
                ++gap;
            }
            put(out, p);
        }
        out += ']';
    }
    void times(std::string& out, std::size_t from, std::size_t to) const {
        entries(out, from, to, [&](std::string& o, std::size_t p) { put_time(o, rows.times[p]); });
    }
    void values(std::string& out, const Column& col, std::size_t from, std::size_t to) const {
        entries(out, from, to,
                [&](std::string& o, std::size_t p) { put_number(o, col.as_double(value_base + p - from)); });
    }
};

// The value columns of each chart's traces, in the frame's order.
std::vector<std::vector<std::string>> trace_columns(const json& frame) {
    std::vector<std::vector<std::string>> out;
    for (const json& area : frame.at("children")) {
        std::vector<std::string>& traces = out.emplace_back();
        for (const json& trace : area.at("figure").at("data")) {
            traces.push_back(trace.at("y").get<std::string>().substr(Y_MARK.size()));
        }
    }
    return out;
}

// Whether the page's last point of each trace is the value shown now for its last row.
bool same_last_points(const json& last_y, const std::vector<std::vector<std::string>>& columns,
                      const nh3::access::Table& values, std::size_t row) {
    if (last_y.size() != columns.size()) return false;
    for (std::size_t c = 0; c < columns.size(); ++c) {
        const json& traces = last_y[c];
        if (!traces.is_array() || traces.size() != columns[c].size()) return false;
        for (std::size_t t = 0; t < columns[c].size(); ++t) {
            const Column* col = values.find(columns[c][t]);
            if (col == nullptr) return false;
            double v = col->as_double(row);
            const json& held = traces[t];
            if (!std::isfinite(v) ? !held.is_null() : !(held.is_number() && held.get<double>() == v)) return false;
        }
    }
    return true;
}

// The charts with every point, the marks of the frame replaced by the written arrays.
std::string full_charts(const json& frame, const StableRows& rows, const std::vector<std::size_t>& gaps) {
    const Writer w{rows, gaps, 0};
    const std::size_t n = rows.ids.size();
    std::string x;
    std::map<std::string, std::string, std::less<>> ys;
    return fill_marks(
        answer_dump(frame),
        [&](std::string& out, std::string_view name) {
            if (name == X_MARK) {
                if (x.empty()) w.times(x, 0, n);
                out += x;
                return true;
            }
            if (name.substr(0, Y_MARK.size()) != Y_MARK) return false;
            std::string_view column = name.substr(Y_MARK.size());
            auto it = ys.find(column);
            if (it == ys.end()) {
                std::string y;
                if (const Column* col = rows.values.find(column)) w.values(y, *col, 0, n);
                it = ys.emplace(std::string(column), std::move(y)).first;
            }
            out += it->second;
            return true;
        },
        n * 12 * 8);
}

std::string change_text(const Change& c, const StableRows& rows, const std::vector<std::size_t>& gaps,
                        const std::vector<std::vector<std::string>>& columns) {
    const std::size_t n = rows.ids.size();
    const std::size_t head_rows = c.head;
    // The values table holds the head rows, the page's last row, then the rows appended.
    const std::size_t appended_base = head_rows + 1;
    std::size_t head_entries = head_rows;
    for (std::size_t p : gaps) {
        if (p < head_rows) ++head_entries;
    }
    std::string out = "{\"drop\":" + std::to_string(c.drop) + ",\"trim\":" + std::to_string(c.trim) +
                      ",\"head\":" + std::to_string(head_entries) + ",\"x\":";
    const Writer head{rows, gaps, 0}, tail{rows, gaps, appended_base};
    tail.times(out, c.append_from, n);
    out += ",\"charts\":[";
    for (std::size_t ch = 0; ch < columns.size(); ++ch) {
        if (ch > 0) out += ',';
        out += '[';
        for (std::size_t t = 0; t < columns[ch].size(); ++t) {
            if (t > 0) out += ',';
            const Column* col = rows.values.find(columns[ch][t]);
            out += "{\"head\":";
            if (col != nullptr) head.values(out, *col, 0, head_rows);
            out += ",\"y\":";
            if (col != nullptr) tail.values(out, *col, c.append_from, n);
            out += '}';
        }
        out += ']';
    }
    out += "]}";
    return out;
}

// A board without history (no file, or one read whole at every call): the charts as for a page
// that keeps nothing, and no revision.
std::string whole_charts_text(const std::string& tab, long long minutes, long long smooth,
                              const nh3::access::ClearMark* mark) {
    std::string out = "{\"tab-content.children\":";
    append_board_content_text(out, tab, minutes, smooth, mark);
    out += ",\"chart_rev.data\":{}}";
    return out;
}

}  // namespace

std::string board_answer_text(const std::string& tab, long long minutes, long long smooth,
                              const nh3::access::ClearMark* mark, const json& clear_input, const json& held_input) {
    nh3::access::ViewSpec wanted;
    wanted.window_minutes = static_cast<double>(minutes);
    wanted.smooth = smooth;
    if (mark != nullptr) wanted.clear.by_board.emplace(tab, *mark);
    const bool nh3_chart = has_nh3_chart(tab);
    json view = {{"tab", tab}, {"win", minutes}, {"smooth", smooth}, {"clear", clear_input}, {"nh3", nh3_chart}};
    const std::optional<Held> held = held_of(held_input, view);

    std::vector<std::size_t> gaps;
    std::optional<Change> change;
    auto pick_all = [&](const StableRows& now, const std::vector<std::size_t>& shown_at,
                        const nh3::access::FindPlace&) {
        gaps = gap_positions(now.times);
        return shown_at;
    };
    auto pick = [&](const StableRows& now, const std::vector<std::size_t>& shown_at,
                    const nh3::access::FindPlace& find) {
        gaps = gap_positions(now.times);
        if (held) change = plan_change(*held, now, gaps, find);
        if (!change) return shown_at;
        std::vector<std::size_t> wanted_at(shown_at.begin(),
                                           shown_at.begin() + static_cast<std::ptrdiff_t>(change->head));
        wanted_at.push_back(change->last_position);
        wanted_at.insert(wanted_at.end(), shown_at.begin() + static_cast<std::ptrdiff_t>(change->append_from),
                         shown_at.end());
        return wanted_at;
    };
    StableRows rows = nh3::access::shape_board_stable(tab, wanted, pick);
    if (!rows.usable) {
        return whole_charts_text(tab, minutes, smooth, mark);
    }
    json frame = board_charts_frame(rows.values, nh3_chart);
    std::vector<std::vector<std::string>> columns;
    if (change) {
        columns = trace_columns(frame);
        if (!same_last_points(held->last_y, columns, rows.values, change->head)) {
            change.reset();
            rows = nh3::access::shape_board_stable(tab, wanted, pick_all);
            if (!rows.usable) return whole_charts_text(tab, minutes, smooth, mark);
            frame = board_charts_frame(rows.values, nh3_chart);
        }
    }

    json rev = std::move(view);
    rev["stride"] = rows.stride;
    std::string out;
    if (!rows.ids.empty()) {
        rev["start"] = rows.window_first;
        rev["first"] = rows.ids.front();
        rev["last"] = rows.ids.back();
        rev["n"] = rows.ids.size();
        // The readings' keys make sure the places still name the same readings at the next tick.
        rev["fkey"] = key_text(rows.first_key);
        rev["key"] = key_text(rows.last_key);
        json gap_ids = json::array();
        for (std::size_t p : gaps) gap_ids.push_back(rows.ids[p]);
        rev["gaps"] = std::move(gap_ids);
    }
    if (change) {
        out = "{\"tab-content.change\":" + change_text(*change, rows, gaps, columns);
    } else {
        out = "{\"tab-content.children\":" + full_charts(frame, rows, gaps);
    }
    out += ",\"chart_rev.data\":" + answer_dump(rev) + "}";
    return out;
}

}  // namespace nh3::dashboard
