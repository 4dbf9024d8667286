#include "dashboard/charts.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "access/csv_text.hpp"
#include "access/loading.hpp"
#include "access/nh3_column.hpp"
#include "access/shaping.hpp"
#include "access/view.hpp"
#include "dashboard/answer_text.hpp"
#include "dashboard/bucket_text.hpp"
#include "dashboard/chart_gaps.hpp"
#include "dashboard/theme.hpp"

namespace nh3::dashboard {

using nh3::access::Column;
using nh3::access::Table;
using nlohmann::json;

namespace {

struct BoardChart {
    std::string_view column;
    std::string_view title;
    std::string_view unit;
    bool dual_soc;
};

constexpr std::array<BoardChart, 6> BOARD_CHARTS = {{
    {"r2_ohm", "R2 (\u03a9)", "\u03a9", false},
    {"freq_hz", "Fr\u00e9quence (Hz)", "Hz", false},
    {"t_c", "Temp\u00e9rature (\u00b0C)", "\u00b0C", false},
    {"rh_pct", "Humidit\u00e9 (%RH)", "%", false},
    {"p_hpa", "Pression (hPa)", "hPa", false},
    {"vbat", "Batterie (V / %)", "V", true},
}};

// A calibrated board's first chart: NH3 from each row's raw values, smoothed like the others.
constexpr BoardChart NH3_CHART = {"nh3_ppm", "NH\u2083 (ppm)", "ppm", false};

constexpr std::string_view X_TITLE = "Heure (PC)";  // the x values are the PC times of the rows

// The margins grow where tick labels or titles would be cut (long labels such as "10.0005k", the
// date line under the times on a narrow chart); otherwise they are those of the base style.
json axis_style() {
    return {{"showgrid", true},  {"gridcolor", "#1b2434"},        {"linecolor", "#26344d"},
            {"zeroline", false}, {"tickfont", {{"color", TEXT}}}, {"automargin", true}};
}

// The rows a chart shows: every row of a table the view step shaped.
struct Shown {
    const Table& table;
    std::size_t size() const { return table.rows; }
    std::size_t at(std::size_t i) const { return i; }
};

// PC times as the browser's chart library reads dates ("2025-03-14 09:26:53"); null when missing.
json time_values(const Shown& shown) {
    json xs = json::array();
    auto& arr = xs.get_ref<json::array_t&>();
    arr.reserve(shown.size());
    const Column* pc = shown.table.find("t_pc");
    const bool usable = pc != nullptr && pc->kind == nh3::access::Kind::DateTime;
    std::string text;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        std::size_t r = shown.at(i);
        if (!usable || pc->missing(r)) {
            arr.emplace_back(nullptr);
            continue;
        }
        text.clear();
        nh3::access::append_pc_time_text(text, pc->integer[r]);
        arr.emplace_back(text);
    }
    return xs;
}

// Missing values stay NaN, which the answer's JSON writes as null: a gap in the line.
json column_values(const Column& col, const Shown& shown) {
    json ys = json::array();
    auto& arr = ys.get_ref<json::array_t&>();
    arr.reserve(shown.size());
    for (std::size_t i = 0; i < shown.size(); ++i) arr.emplace_back(col.as_double(shown.at(i)));
    return ys;
}

// The hover box gives each value with its unit, six significant digits grouped as on the cards
// ("39,617.2 Ω", "43 %") rather than the axis' own form ("39.6172k").
json line_trace(json x, json y, std::string_view name, std::string_view unit, json line) {
    return {{"type", "scattergl"}, {"mode", "lines"},
            {"x", std::move(x)},   {"y", std::move(y)},
            {"name", name},        {"line", std::move(line)},
            {"showlegend", false}, {"hovertemplate", "%{y:,.6~r} " + std::string(unit)}};
}

// Where the shown rows' line breaks: a pause in the readings is not drawn as data.
std::vector<std::size_t> shown_gaps(const Shown& shown) {
    const Column* pc = shown.table.find("t_pc");
    if (pc == nullptr || pc->kind != nh3::access::Kind::DateTime) return {};
    std::vector<nh3::access::DateTime> times;
    times.reserve(shown.size());
    for (std::size_t i = 0; i < shown.size(); ++i) {
        std::size_t r = shown.at(i);
        if (pc->missing(r)) return {};  // the window keeps dated rows only; anything else is left as it is
        times.push_back(pc->integer[r]);
    }
    return gap_positions(times);
}

json no_data_fig(std::string_view title) {
    json fig = base_fig(title);
    fig["layout"]["annotations"] = json::array({{{"text", "Aucune donn\u00e9e"},
                                                 {"x", 0.02},
                                                 {"y", 0.85},
                                                 {"xref", "paper"},
                                                 {"yref", "paper"},
                                                 {"showarrow", false},
                                                 {"font", {{"size", 13}, {"color", MUTED}}}}});
    return fig;
}

// One chart of a board's table: the no-data notice when it has no rows or not the column, else
// the column's line (and the state of charge's) over `x`; `values(column)` gives a line's y.
template <typename Values>
json device_fig(const Table& table, const json& x, Values values, std::string_view column, std::string_view title,
                std::string_view unit, bool dual_soc) {
    const Column* col = table.find(column);
    if (table.empty() || col == nullptr) return no_data_fig(title);

    json fig = base_fig(title);
    json& layout = fig["layout"];
    json& data = fig["data"];
    data.push_back(line_trace(x, values(*col), title, unit, {{"width", 2.2}, {"color", ACCENT}}));
    layout["xaxis"]["title"] = {{"text", X_TITLE}};
    layout["yaxis"]["title"] = {{"text", unit}};

    const Column* soc = dual_soc ? table.find("soc") : nullptr;
    if (soc != nullptr) {
        json soc_trace = line_trace(x, values(*soc), "SOC", "%", {{"dash", "dot"}, {"width", 2}, {"color", ACCENT_2}});
        soc_trace["yaxis"] = "y2";
        data.push_back(std::move(soc_trace));
        // The right margin grows to hold this axis' labels and title rather than cut them.
        layout["yaxis2"] = {
            {"title", {{"text", "%"}}},      {"overlaying", "y"}, {"side", "right"}, {"showgrid", false},
            {"tickfont", {{"color", TEXT}}}, {"automargin", true}};
    }
    return fig;
}

json grid_of(json areas) {
    return div(std::move(areas),
               {{"display", "grid"}, {"gridTemplateColumns", "repeat(auto-fit, minmax(540px, 1fr))"}, {"gap", "12px"}});
}

// The charts of a tab in their order (NH3 first for a calibrated board), each made by `fig`.
template <typename Fig>
json tab_charts(bool nh3_chart, Fig fig) {
    json areas = json::array();
    if (nh3_chart) areas.push_back(chart(fig(NH3_CHART), chart_config()));
    for (const BoardChart& board_chart : BOARD_CHARTS) areas.push_back(chart(fig(board_chart), chart_config()));
    return grid_of(std::move(areas));
}

json charts_grid(const Shown& shown, bool nh3_chart) {
    std::vector<std::size_t> gaps = shown_gaps(shown);
    json x = shown.table.empty() ? json::array() : with_breaks(time_values(shown), gaps);
    auto values = [&](const Column& c) { return with_breaks(column_values(c, shown), gaps); };
    return tab_charts(nh3_chart, [&](const BoardChart& c) {
        return device_fig(shown.table, x, values, c.column, c.title, c.unit, c.dual_soc);
    });
}

// ---- Long windows drawn from buckets -------------------------------------------------------------

// One chart of a span drawn from buckets: the band from minimum to maximum under the line of
// means, whose hover gives all three; the battery's chart adds the mean state of charge.
json bucket_fig(bool drawn, const BoardChart& board_chart) {
    std::optional<std::size_t> column = nh3::access::bucket_column(board_chart.column);
    if (!drawn || !column) return no_data_fig(board_chart.title);
    json fig = base_fig(board_chart.title);
    json& layout = fig["layout"];
    json& data = fig["data"];
    const std::string name(board_chart.column);
    auto values = [](std::string_view column_name, std::string_view part) {
        return json(std::string(BUCKET_MARK) + std::string(column_name) + ":" + std::string(part));
    };
    auto band_edge = [&](json y, bool filled) {
        json t = {{"type", "scatter"},
                  {"mode", "lines"},
                  {"x", X_MARK},
                  {"y", std::move(y)},
                  {"line", {{"width", 0}, {"color", ACCENT}}},
                  {"showlegend", false},
                  {"hoverinfo", "skip"}};
        if (filled) {
            t["fill"] = "tonexty";
            t["fillcolor"] = "rgba(76,201,240,0.25)";
        }
        return t;
    };
    data.push_back(band_edge(values(name, BUCKET_MIN), false));
    data.push_back(band_edge(values(name, BUCKET_MAX), true));
    const std::string unit(board_chart.unit);
    json mean = {{"type", "scatter"},
                 {"mode", "lines"},
                 {"x", X_MARK},
                 {"y", values(name, BUCKET_MEAN)},
                 {"customdata", std::string(RANGE_MARK) + name},
                 {"name", board_chart.title},
                 {"line", {{"width", 2}, {"color", ACCENT}}},
                 {"showlegend", false},
                 {"hovertemplate",
                  "min %{customdata[0]:,.6~r} \u00b7 moyenne %{y:,.6~r} \u00b7 max "
                  "%{customdata[1]:,.6~r} " +
                      unit + "<extra></extra>"}};
    data.push_back(std::move(mean));
    if (board_chart.dual_soc) {
        json soc_trace = {{"type", "scatter"},
                          {"mode", "lines"},
                          {"x", X_MARK},
                          {"y", values("soc", BUCKET_MEAN)},
                          {"name", "SOC"},
                          {"yaxis", "y2"},
                          {"line", {{"dash", "dot"}, {"width", 2}, {"color", ACCENT_2}}},
                          {"showlegend", false},
                          {"hovertemplate", "SOC moyen %{y:,.6~r} %<extra></extra>"}};
        data.push_back(std::move(soc_trace));
        layout["yaxis2"] = {
            {"title", {{"text", "%"}}},      {"overlaying", "y"}, {"side", "right"}, {"showgrid", false},
            {"tickfont", {{"color", TEXT}}}, {"automargin", true}};
    }
    layout["xaxis"]["title"] = {{"text", X_TITLE_MARK}};
    layout["yaxis"]["title"] = {{"text", unit}};
    return fig;
}

json no_tab_box() { return div(text("Aucun capteur s\u00e9lectionn\u00e9."), CARD); }

}  // namespace

const json& chart_config() {
    static const json config = {
        {"displaylogo", false},
        {"modeBarButtonsToRemove", json::array({"select2d", "lasso2d"})},
        {"showSendToCloud", false},
    };
    return config;
}

json base_fig(std::string_view title, int height) {
    json colorway = json::array();
    for (std::string_view c : COLORWAY) colorway.push_back(c);
    json layout = {
        {"title",
         {{"text", title},
          {"x", 0},
          {"xref", "container"},
          {"xanchor", "left"},
          {"font", {{"size", 16}, {"color", TEXT}}}}},
        {"paper_bgcolor", PANEL},
        {"plot_bgcolor", PANEL},
        {"colorway", std::move(colorway)},
        {"font", {{"color", TEXT}}},
        {"margin", {{"l", 50}, {"r", 20}, {"t", 50}, {"b", 40}}},
        {"hovermode", "x unified"},
        {"legend",
         {{"orientation", "h"}, {"x", 0.01}, {"y", 1.02}, {"bgcolor", "rgba(0,0,0,0)"}, {"font", {{"color", TEXT}}}}},
        {"uirevision", true},
        {"height", height},
        {"xaxis", axis_style()},
        {"yaxis", axis_style()},
    };
    return {{"data", json::array()}, {"layout", std::move(layout)}};
}

json one_device_fig(const Table& table, std::string_view column, std::string_view title, std::string_view unit,
                    bool dual_soc) {
    Shown shown{table};
    std::vector<std::size_t> gaps = shown_gaps(shown);
    json x = table.empty() ? json::array() : with_breaks(time_values(shown), gaps);
    auto values = [&](const Column& c) { return with_breaks(column_values(c, shown), gaps); };
    return device_fig(table, x, values, column, title, unit, dual_soc);
}

json board_charts_frame(const Table& table, bool nh3_chart) {
    auto marks = [](const Column& c) { return json(std::string(Y_MARK) + c.name); };
    return tab_charts(nh3_chart, [&](const BoardChart& c) {
        json fig = device_fig(table, json(X_MARK), marks, c.column, c.title, c.unit, c.dual_soc);
        // Times come as numbers (local wall time in epoch milliseconds), which the axis would
        // otherwise take for plain numbers.
        if (!fig["data"].empty()) fig["layout"]["xaxis"]["type"] = "date";
        return fig;
    });
}

json board_charts(const Table& table, bool nh3_chart) { return charts_grid(Shown{table}, nh3_chart); }

json bucket_charts_frame(bool drawn, bool nh3_chart) {
    return tab_charts(nh3_chart, [&](const BoardChart& c) { return bucket_fig(drawn, c); });
}

std::string bucket_x_title(std::int64_t width_seconds, long long smooth) {
    std::string title = std::string(X_TITLE) + " \u00b7 moyenne par " + nh3::access::width_label(width_seconds) +
                        ", min\u2013max en bande";
    if (smooth > 1) title += " (lissage: lignes brutes seulement)";
    return title;
}

bool has_nh3_chart(std::string_view id) {
    return nh3::access::curve_of(*nh3::access::current_calibrations(), id) != nullptr;
}

json history_reading_line(std::string_view id) {
    std::optional<int> percent = nh3::access::history_read_percent(id);
    if (!percent) return nullptr;
    return div(text("lecture de l'historique de " + std::string(id) + ": " + std::to_string(*percent) + " %"),
               {{"fontSize", "13px"}, {"color", MUTED}, {"margin", "4px 0"}});
}

namespace {

// A board's charts, with the progress of a whole read of its file above them while it runs.
json with_reading_line(std::string_view id, json charts) {
    json line = history_reading_line(id);
    if (line.is_null()) return charts;
    return div(json::array({std::move(line), std::move(charts)}));
}

// The same with the charts as JSON text.
std::string with_reading_line_text(std::string_view id, std::string charts) {
    json line = history_reading_line(id);
    if (line.is_null()) return charts;
    constexpr std::string_view CHARTS_MARK = "@charts";
    return fill_marks(answer_dump(div(json::array({std::move(line), CHARTS_MARK}))),
                      [&](std::string& out, std::string_view mark) {
                          if (mark != CHARTS_MARK) return false;
                          out += charts;
                          return true;
                      });
}

// The view of a board's tab. A short window is drawn whole, its zoom the chart library's own; a
// long one is drawn anew for the span zoomed into.
nh3::access::ViewSpec board_view(const std::string& tab, long long minutes, long long smooth,
                                 const nh3::access::ClearMark* clear_mark,
                                 std::optional<std::pair<nh3::access::DateTime, nh3::access::DateTime>> span) {
    nh3::access::ViewSpec wanted;
    if (static_cast<double>(minutes) > nh3::access::LONGEST_RAW_WINDOW_MINUTES) wanted.span = span;
    wanted.window_minutes = static_cast<double>(minutes);
    wanted.smooth = smooth;
    if (clear_mark != nullptr) wanted.clear.by_board.emplace(tab, *clear_mark);
    return wanted;
}

json raw_board_content(const std::string& tab, const nh3::access::ViewSpec& wanted) {
    nh3::access::TablePtr table = nh3::access::shape_board(tab, wanted);
    return with_reading_line(tab, board_charts(table ? *table : Table{}, has_nh3_chart(tab)));
}

}  // namespace

json board_content_by_steps(const std::optional<std::string>& tab, long long minutes, long long smooth,
                            const nh3::access::ClearMark* clear_mark) {
    if (!tab || tab->empty()) return no_tab_box();
    nh3::access::TablePtr table = nh3::access::load_data_for(*tab);
    table = nh3::access::live_window_filter(table, static_cast<double>(minutes), std::nullopt);
    table = nh3::access::clear_mark_filter(table, clear_mark);
    table = nh3::access::with_nh3_column(table, *nh3::access::current_calibrations(), *tab);
    table = nh3::access::smooth_points(table, smooth, nh3::access::SMOOTHED_COLUMNS);
    table = nh3::access::even_spread_rows(table, core::MAX_TRACE_PTS);
    return with_reading_line(*tab, board_charts(table ? *table : Table{}, has_nh3_chart(*tab)));
}

json board_content(const std::optional<std::string>& tab, long long minutes, long long smooth,
                   const nh3::access::ClearMark* clear_mark,
                   std::optional<std::pair<nh3::access::DateTime, nh3::access::DateTime>> span) {
    if (!tab || tab->empty()) return no_tab_box();
    const nh3::access::ViewSpec wanted = board_view(*tab, minutes, smooth, clear_mark, span);
    if (std::optional<nh3::access::DrawnBuckets> drawn = nh3::access::board_buckets(*tab, wanted)) {
        return with_reading_line(*tab, json::parse(bucket_charts_text(*drawn, has_nh3_chart(*tab), smooth)));
    }
    return raw_board_content(*tab, wanted);
}

void append_board_content_text(std::string& out, const std::optional<std::string>& tab, long long minutes,
                               long long smooth, const nh3::access::ClearMark* clear_mark,
                               std::optional<std::pair<nh3::access::DateTime, nh3::access::DateTime>> span) {
    if (!tab || tab->empty()) {
        out += answer_dump(no_tab_box());
        return;
    }
    const nh3::access::ViewSpec wanted = board_view(*tab, minutes, smooth, clear_mark, span);
    if (std::optional<nh3::access::DrawnBuckets> drawn = nh3::access::board_buckets(*tab, wanted)) {
        if (history_reading_line(*tab).is_null()) {
            append_board_bucket_charts_text(out, *tab, *drawn, has_nh3_chart(*tab), smooth);
        } else {
            out += with_reading_line_text(*tab, board_bucket_charts_text(*tab, *drawn, has_nh3_chart(*tab), smooth));
        }
        return;
    }
    out += answer_dump(raw_board_content(*tab, wanted));
}

std::string board_content_text(const std::optional<std::string>& tab, long long minutes, long long smooth,
                               const nh3::access::ClearMark* clear_mark,
                               std::optional<std::pair<nh3::access::DateTime, nh3::access::DateTime>> span) {
    std::string out;
    append_board_content_text(out, tab, minutes, smooth, clear_mark, span);
    return out;
}

}  // namespace nh3::dashboard
