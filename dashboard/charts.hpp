#pragma once
// Chart descriptions (plotly figures as JSON) and a board's tab of six charts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "access/table.hpp"
#include "access/view.hpp"
#include "core/settings.hpp"

namespace nh3::dashboard {

// Tool-bar settings of every chart area: no logo, no box-select and no lasso tool, and no
// upload of the chart to an outside service.
const nlohmann::json& chart_config();

// {"data": [], "layout": {...}}: the base style every chart of the page starts from.
nlohmann::json base_fig(std::string_view title, int height = core::PLOT_HEIGHT);

// One column of one board's table over its PC times; with `dual_soc`, the state of charge on a
// right-hand axis as well. An empty table or a missing column gives the no-data notice.
nlohmann::json one_device_fig(const nh3::access::Table& table, std::string_view column, std::string_view title,
                              std::string_view unit, bool dual_soc = false);

// The six chart areas of a board's tab, from a table that is already shaped.
nlohmann::json board_charts(const nh3::access::Table& table, bool nh3_chart = false);

// "lecture de l'historique de {id}: {n} %" while the board's live file is read whole; null otherwise.
nlohmann::json history_reading_line(std::string_view id);

// The chart areas of board_charts for a table with the same columns (`table` may hold any of the
// shown rows: only its columns and whether it is empty count), each trace's x the text X_MARK and
// its y Y_MARK followed by the column's name, for a writer that puts the numbers in their place.
inline constexpr std::string_view X_MARK = "@x";
inline constexpr std::string_view Y_MARK = "@y:";
nlohmann::json board_charts_frame(const nh3::access::Table& table, bool nh3_chart = false);

// The chart areas of board_charts for a span drawn from buckets (`drawn`: at least one bucket,
// else the no-data notice on every chart), the step under each chart: per chart a band from
// minimum to maximum under the line of means. Each trace's x is the text X_MARK, its y
// BUCKET_MARK followed by "<column>:<part>" (BUCKET_MIN, BUCKET_MAX or BUCKET_MEAN), and the
// means' hover data (the minimum and maximum of each point) RANGE_MARK followed by the column;
// each chart's x-axis title, which says the step, is the text X_TITLE_MARK.
inline constexpr std::string_view BUCKET_MARK = "@b:";
inline constexpr std::string_view RANGE_MARK = "@r:";
inline constexpr std::string_view BUCKET_MIN = "min";
inline constexpr std::string_view BUCKET_MAX = "max";
inline constexpr std::string_view BUCKET_MEAN = "mean";
inline constexpr std::string_view X_TITLE_MARK = "@t";
nlohmann::json bucket_charts_frame(bool drawn, bool nh3_chart);
// The x-axis title of charts drawn from buckets `width_seconds` wide: "Heure (PC) · moyenne par
// 15 min, min–max en bande", and what smoothing does there.
std::string bucket_x_title(std::int64_t width_seconds, long long smooth);

// Whether a board's tab begins with the NH3 chart: the board has a calibration.
bool has_nh3_chart(std::string_view id);

// The board branch of render_tab: the board's view (window and clear mark, smoothing,
// even-spread cut) laid out as charts. No tab gives the box "Aucun capteur sélectionné.".
// `span`: the PC times the operator zoomed into, drawn from raw rows when they fit the charts.
nlohmann::json board_content(
    const std::optional<std::string>& tab, long long minutes, long long smooth,
    const nh3::access::ClearMark* clear_mark,
    std::optional<std::pair<nh3::access::DateTime, nh3::access::DateTime>> span = std::nullopt);

// board_content as JSON text, as the page receives it; a window drawn from buckets is written
// straight out (bucket_text.hpp).
std::string board_content_text(
    const std::optional<std::string>& tab, long long minutes, long long smooth,
    const nh3::access::ClearMark* clear_mark,
    std::optional<std::pair<nh3::access::DateTime, nh3::access::DateTime>> span = std::nullopt);
// The same appended to `out`, with room left for a few characters more (ANSWER_END_ROOM).
void append_board_content_text(
    std::string& out, const std::optional<std::string>& tab, long long minutes, long long smooth,
    const nh3::access::ClearMark* clear_mark,
    std::optional<std::pair<nh3::access::DateTime, nh3::access::DateTime>> span = std::nullopt);

// The same answer made step by step over whole tables (smooth_points, then even_spread_rows).
nlohmann::json board_content_by_steps(const std::optional<std::string>& tab, long long minutes, long long smooth,
                                      const nh3::access::ClearMark* clear_mark);

}  // namespace nh3::dashboard
