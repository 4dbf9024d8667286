#include "dashboard/cards.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <unordered_map>

#include "access/loading.hpp"
#include "access/nh3_column.hpp"
#include "access/shaping.hpp"
#include "access/view.hpp"
#include "core/clock.hpp"
#include "core/settings.hpp"
#include "dashboard/alarm_handlers.hpp"
#include "dashboard/charts.hpp"
#include "dashboard/freshness.hpp"
#include "dashboard/nh3_card.hpp"
#include "dashboard/theme.hpp"

namespace nh3::dashboard {

using nh3::access::Column;
using nh3::access::Table;
using nlohmann::json;

namespace {

struct Quantity {
    std::string_view caption;
    std::string_view column;
    int decimals;
    std::string_view unit;  // one blank on each side
};

// In the order a card shows them; pressure is smoothed with the others but not shown.
constexpr std::array<Quantity, 6> QUANTITIES = {{
    {"R2", "r2_ohm", 2, " \u03a9 "},
    {"f", "freq_hz", 2, " Hz "},
    {"T", "t_c", 1, " \u00b0C "},
    {"RH", "rh_pct", 1, " % "},
    {"VBAT", "vbat", 3, " V "},
    {"SOC", "soc", 1, " % "},
}};

// The last two rows with a PC time of one board, in table order.
struct LastRows {
    std::optional<std::size_t> last;
    std::optional<std::size_t> previous;
};

using Values = std::array<double, QUANTITIES.size()>;

json card(const std::string& id, const Values& last, const Values& previous, const Freshness& fresh, json nh3_lines) {
    // Head and foot tell this board's own status; the station-wide one is the broker line's.
    json head = div(json::array({span(fresh.emoji, {{"marginRight", "6px"}}), bold(id)}),
                    {{"display", "flex"}, {"alignItems", "center"}, {"marginBottom", "6px"}});
    // The board's own age, readable without the emoji (which some systems draw as empty boxes).
    json fresh_line = div(text(fresh.line), {{"fontSize", "12px"}, {"color", fresh.colour}, {"marginBottom", "4px"}});

    json items = json::array();
    for (std::size_t q = 0; q < QUANTITIES.size(); ++q) {
        const Quantity& quantity = QUANTITIES[q];
        std::string value = number_text(last[q], quantity.decimals);
        value += quantity.unit;
        value += delta(last[q], previous[q]);
        json style = json::object();
        if (q + 1 < QUANTITIES.size()) style["marginRight"] = "16px";
        items.push_back(div(json::array({element("small", std::string(quantity.caption)),
                                         heading(3, std::move(value), {{"margin", "4px 0"}})}),
                            std::move(style)));
    }
    json values = div(std::move(items), {{"display", "flex"}, {"flexWrap", "wrap"}, {"alignItems", "baseline"}});
    json foot = element("small", fresh.status, {{"color", MUTED}});

    json parts = json::array({std::move(head)});
    if (json reading = history_reading_line(id); !reading.is_null()) parts.push_back(std::move(reading));
    if (json alarm_lines = alarm_card_lines(id); !alarm_lines.is_null()) parts.push_back(std::move(alarm_lines));
    if (!nh3_lines.is_null()) parts.push_back(std::move(nh3_lines));  // a calibrated board's first line
    parts.push_back(std::move(fresh_line));
    parts.push_back(std::move(values));
    parts.push_back(std::move(foot));
    return div(std::move(parts),
               with_style(CARD, {{"minHeight", "140px"}, {"borderLeft", "4px solid " + std::string(fresh.colour)}}));
}

// The six values at a row, each through `value(row, column)`; all missing without a row.
template <typename ValueAt>
Values values_at(std::optional<std::size_t> row, ValueAt value) {
    Values out;
    for (std::size_t q = 0; q < QUANTITIES.size(); ++q) {
        out[q] = row ? value(*row, QUANTITIES[q].column) : std::nan("");
    }
    return out;
}

json cards_grid(json cards) {
    return div(std::move(cards),
               {{"display", "grid"}, {"gridTemplateColumns", "repeat(auto-fit, minmax(340px, 1fr))"}, {"gap", "10px"}});
}

}  // namespace

std::string number_text(double value, int decimals) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    decimals = std::clamp(decimals, 0, 40);
    // The largest double has 309 integer digits.
    char raw[400];
    auto res = std::to_chars(raw, raw + sizeof raw, value, std::chars_format::fixed, decimals);
    std::string_view digits(raw, static_cast<std::size_t>(res.ptr - raw));

    std::string out;
    if (!digits.empty() && digits.front() == '-') {
        out += '-';
        digits.remove_prefix(1);
    }
    std::size_t point = std::min(digits.find('.'), digits.size());
    out.reserve(out.size() + digits.size() + point / 3);
    for (std::size_t i = 0; i < point; ++i) {
        if (i > 0 && (point - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    out += digits.substr(point);
    return out;
}

std::string_view delta(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return "\u00b7";
    double d = a - b;
    if (d > 0) return "\u25b2";
    if (d < 0) return "\u25bc";
    return "\u2192";
}

double num(const Table& table, std::optional<std::size_t> row, std::string_view column) {
    const Column* col = table.find(column);
    if (!row || col == nullptr || *row >= table.rows) return std::nan("");
    return col->as_double(*row);
}

json no_device_box() { return div(text("Aucun device / aucune donn\u00e9e"), CARD); }

json overview_cards(const Table& table, const std::vector<std::string>& ids,
                    const std::vector<std::optional<nh3::access::DateTime>>& latest) {
    const nh3::access::DateTime now = nh3::access::local_datetime(core::now());
    // Last two rows with a PC time per selected id, in one pass over the table.
    std::unordered_map<std::string_view, LastRows> last_rows;
    for (const std::string& id : ids) last_rows.emplace(id, LastRows{});
    const Column* dev = table.find("deviceId");
    const Column* pc = table.find("t_pc");
    if (dev != nullptr && dev->kind == nh3::access::Kind::Text && pc != nullptr) {
        for (std::size_t r = 0; r < table.rows; ++r) {
            if (!dev->valid[r] || pc->missing(r)) continue;
            auto it = last_rows.find(dev->text[r]);
            if (it == last_rows.end()) continue;
            it->second.previous = it->second.last;
            it->second.last = r;
        }
    }

    auto raw = [&](std::size_t row, std::string_view column) { return num(table, row, column); };
    json cards = json::array();
    for (std::size_t b = 0; b < ids.size(); ++b) {
        const std::string& id = ids[b];
        const LastRows& rows = last_rows[id];
        // One row alone is its own previous row: every arrow then reads "→". A column the table
        // lacks gives a missing previous value ("·") rather than failing the call.
        const std::optional<std::size_t> previous = rows.previous ? rows.previous : rows.last;
        cards.push_back(card(id, values_at(rows.last, raw), values_at(previous, raw),
                             freshness(b < latest.size() ? latest[b] : std::nullopt, now),
                             nh3_card_lines(id, num(table, rows.last, nh3::access::NH3_COLUMN),
                                            num(table, previous, nh3::access::NH3_COLUMN))));
    }
    return cards_grid(std::move(cards));
}

json overview_content_by_steps(const std::vector<std::string>& ids, long long minutes, long long smooth,
                               const nh3::access::ClearMarks& clear_marks) {
    nh3::access::TablePtr table = nh3::access::load_data_multi(ids);
    // A board's freshness counts from its latest reading, whatever the window or clear mark.
    std::vector<std::optional<nh3::access::DateTime>> latest =
        table ? latest_pc_times(*table, ids) : std::vector<std::optional<nh3::access::DateTime>>(ids.size());
    table = nh3::access::live_window_filter(table, static_cast<double>(minutes), std::nullopt);
    table = nh3::access::clear_marks_filter(table, clear_marks);
    table = nh3::access::with_nh3_column(table, *nh3::access::current_calibrations());
    table = nh3::access::smooth_points(table, smooth, nh3::access::SMOOTHED_COLUMNS);
    table = nh3::access::decimate_per_device(table, core::MAX_TRACE_PTS);
    if (!table || table->empty()) return no_device_box();
    return overview_cards(*table, ids, latest);
}

json overview_content(const std::vector<std::string>& ids, long long minutes, long long smooth,
                      const nh3::access::ClearMarks& clear_marks) {
    // In the joined table a board's rows are its own loaded rows in their order (every row
    // carries the board's id), and smoothing and decimation work board by board: each board is
    // shaped alone by the view step. An id selected twice would join its rows twice; that rare
    // case takes the long way.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (std::find(ids.begin() + static_cast<std::ptrdiff_t>(i) + 1, ids.end(), ids[i]) != ids.end()) {
            return overview_content_by_steps(ids, minutes, smooth, clear_marks);
        }
    }

    nh3::access::ViewSpec wanted;
    wanted.window_minutes = static_cast<double>(minutes);
    wanted.smooth = smooth;
    wanted.clear = clear_marks;
    // A card reads the last two rows of its board's view, and its freshness the board's latest
    // PC time whatever the window or mark.
    std::vector<std::optional<nh3::access::DateTime>> latest;
    std::vector<nh3::access::TablePtr> tables = nh3::access::shape_overview(ids, wanted, 2, &latest);
    bool any_row = false;
    for (const nh3::access::TablePtr& t : tables) any_row |= !t->empty();
    // A board whose history is still being read has its card, with the progress, from the start.
    for (const std::string& id : ids) any_row |= nh3::access::history_read_percent(id).has_value();
    if (!any_row) return no_device_box();

    const nh3::access::DateTime now = nh3::access::local_datetime(core::now());
    json cards = json::array();
    for (std::size_t b = 0; b < ids.size(); ++b) {
        const Table& t = *tables[b];
        LastRows rows;
        if (t.rows > 0) rows.last = t.rows - 1;
        if (t.rows > 1) rows.previous = t.rows - 2;
        auto value = [&](std::size_t row, std::string_view column) { return num(t, row, column); };
        const std::optional<std::size_t> previous = rows.previous ? rows.previous : rows.last;
        cards.push_back(card(ids[b], values_at(rows.last, value), values_at(previous, value), freshness(latest[b], now),
                             nh3_card_lines(ids[b], num(t, rows.last, nh3::access::NH3_COLUMN),
                                            num(t, previous, nh3::access::NH3_COLUMN))));
    }
    return cards_grid(std::move(cards));
}

}  // namespace nh3::dashboard
