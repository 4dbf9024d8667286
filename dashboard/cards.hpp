#pragma once
// The overview tab: one card per selected board with its last values, their trend arrows and
// the board's own status from its latest reading.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/table.hpp"
#include "access/view.hpp"

namespace nh3::dashboard {

// Fixed-point text with `decimals` digits after the point, rounded from the exact double (an
// exact tie goes to the even digit), the integer part grouped by three with ","; never an
// exponent. nan (any sign bit), inf, -inf. A negative value that rounds to zero keeps its "-".
std::string number_text(double value, int decimals);

// Trend arrow from the previous value b to the last value a: "·" when either is missing (NaN),
// "▲" when a - b > 0, "▼" when a - b < 0, "→" otherwise (equal, or a - b not a number).
std::string_view delta(double a, double b);

// The value at `row` of `column` as a double; NaN when there is no row, no such column, or the
// value is missing or not a number.
double num(const nh3::access::Table& table, std::optional<std::size_t> row, std::string_view column);

// The content of the overview tab for the selected ids (selection order) from a table that is
// already windowed, smoothed and decimated. `latest` holds each id's latest PC time before any
// window (its freshness line and status); ids beyond it have none.
nlohmann::json overview_cards(const nh3::access::Table& table, const std::vector<std::string>& ids,
                              const std::vector<std::optional<nh3::access::DateTime>>& latest = {});

// The single box shown when no row is left for the selection.
nlohmann::json no_device_box();

// The overview branch of render_tab: each board's view (window and clear mark, smoothing,
// decimation) laid out as cards.
nlohmann::json overview_content(const std::vector<std::string>& ids, long long minutes, long long smooth,
                                const nh3::access::ClearMarks& clear_marks);

// The same answer made step by step over the joined table of the selection (load_data_multi,
// smooth_points, decimate_per_device).
nlohmann::json overview_content_by_steps(const std::vector<std::string>& ids, long long minutes, long long smooth,
                                         const nh3::access::ClearMarks& clear_marks);

}  // namespace nh3::dashboard
