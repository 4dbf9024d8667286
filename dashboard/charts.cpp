#include "dashboard/charts.hpp"

#include <array>
#include <cmath>

#include "access/csv_text.hpp"
#include "access/loading.hpp"
#include "access/shaping.hpp"
#include "dashboard/theme.hpp"

namespace dashboard {

using nlohmann::json;
using nh3::access::Column;
using nh3::access::Table;

namespace {

struct ChartSpec {
    std::string_view column;
    std::string_view title;
    std::string_view unit;
    bool dual_soc;
};

constexpr std::array<ChartSpec, 6> BOARD_CHARTS = {{
    {"r2_ohm", "R2 (\u03a9)", "\u03a9", false},
    {"freq_hz", "Fr\u00e9quence (Hz)", "Hz", false},
    {"t_c", "Temp\u00e9rature (\u00b0C)", "\u00b0C", false},
    {"rh_pct", "Humidit\u00e9 (%RH)", "%", false},
    {"p_hpa", "Pression (hPa)", "hPa", false},
    {"vbat", "Batterie (V / %)", "V", true},
}};

constexpr std::string_view X_TITLE = "Heure (RTC ESP32 / fallback PC)";

json axis_style() {
    return {{"showgrid", true},
            {"gridcolor", "#1b2434"},
            {"linecolor", "#26344d"},
            {"zeroline", false},
            {"tickfont", {{"color", TEXT}}}};
}

// PC times as the browser's chart library reads dates ("2025-03-14 09:26:53"); null when missing.
json time_values(const Table& table) {
    json xs = json::array();
    xs.get_ref<json::array_t&>().reserve(table.rows);
    const Column* pc = table.find("t_pc");
    std::string buf;
    for (std::size_t r = 0; r < table.rows; ++r) {
        if (pc == nullptr || pc->kind != nh3::access::Kind::DateTime || pc->missing(r)) {
            xs.push_back(nullptr);
            continue;
        }
        buf.clear();
        nh3::access::append_pc_time_text(buf, pc->integer[r]);
        xs.push_back(buf);
    }
    return xs;
}

// Missing values stay NaN, which the answer's JSON writes as null: a gap in the line.
json column_values(const Column& col, std::size_t rows) {
    json ys = json::array();
    ys.get_ref<json::array_t&>().reserve(rows);
    for (std::size_t r = 0; r < rows; ++r) ys.push_back(col.as_double(r));
    return ys;
}

json line_trace(json x, json y, std::string_view name, json line) {
    return {{"type", "scattergl"}, {"mode", "lines"},     {"x", std::move(x)},       {"y", std::move(y)},
            {"name", name},        {"line", std::move(line)}, {"showlegend", false}};
}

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
         {{"text", title}, {"x", 0}, {"xref", "paper"}, {"xanchor", "left"}, {"font", {{"size", 16}, {"color", TEXT}}}}},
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
    json fig = base_fig(title);
    json& layout = fig["layout"];
    const Column* col = table.find(column);
    if (table.empty() || col == nullptr) {
        layout["annotations"] = json::array({{{"text", "Aucune donn\u00e9e"},
                                              {"x", 0.02},
                                              {"y", 0.85},
                                              {"xref", "paper"},
                                              {"yref", "paper"},
                                              {"showarrow", false},
                                              {"font", {{"size", 13}, {"color", MUTED}}}}});
        return fig;
    }

    json x = time_values(table);
    const Column* soc = dual_soc ? table.find("soc") : nullptr;
    json& data = fig["data"];
    data.push_back(line_trace(soc != nullptr ? json(x) : std::move(x), column_values(*col, table.rows), title,
                              {{"width", 2.2}, {"color", ACCENT}}));
    layout["xaxis"]["title"] = {{"text", X_TITLE}};
    layout["yaxis"]["title"] = {{"text", unit}};

    if (soc != nullptr) {
        json soc_trace = line_trace(std::move(x), column_values(*soc, table.rows), "SOC",
                                    {{"dash", "dot"}, {"width", 2}, {"color", ACCENT_2}});
        soc_trace["yaxis"] = "y2";
        data.push_back(std::move(soc_trace));
        layout["yaxis2"] = {{"title", {{"text", "%"}}},
                            {"overlaying", "y"},
                            {"side", "right"},
                            {"showgrid", false},
                            {"tickfont", {{"color", TEXT}}}};
    }
    return fig;
}

json board_charts(const Table& table) {
    json areas = json::array();
    for (const ChartSpec& spec : BOARD_CHARTS) {
        areas.push_back(chart(one_device_fig(table, spec.column, spec.title, spec.unit, spec.dual_soc), chart_config()));
    }
    return div(std::move(areas), {{"display", "grid"},
                                  {"gridTemplateColumns", "repeat(auto-fit, minmax(540px, 1fr))"},
                                  {"gap", "12px"}});
}

json board_content(const std::optional<std::string>& tab, long long minutes, long long smooth,
                   std::optional<long long> clear_mark) {
    if (!tab || tab->empty()) return div(text("Aucun capteur s\u00e9lectionn\u00e9."), CARD);
    nh3::access::TablePtr table = nh3::access::load_data_for(*tab);
    table = nh3::access::live_window_filter(table, static_cast<double>(minutes), clear_mark);
    table = nh3::access::smooth_points(table, smooth, nh3::access::MEASUREMENT_COLUMNS);
    table = nh3::access::even_spread_rows(table, core::MAX_TRACE_PTS);
    return board_charts(table ? *table : Table{});
}

}  // namespace dashboard
