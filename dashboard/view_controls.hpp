#pragma once
// The page's view controls as the handlers that make views read them: the selection, the
// current tab, the window, the smoothing and the clear mark. Each reader throws BadInput for a
// value of the wrong kind.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/view.hpp"

namespace nh3::dashboard {

// `devs.value`: the selected ids in selection order; absent counts as empty.
std::vector<std::string> selection(const nlohmann::json& inputs);
// `tabs.value`: "overview" or a board's id; absent when the page sent none.
std::optional<std::string> current_tab(const nlohmann::json& inputs);
// The window choice "tout": every reading the station keeps, whatever its age (a century).
inline constexpr long long ALL_HISTORY_MINUTES = 100LL * 366 * 1440;

// `win_min.value` as whole minutes (fraction dropped); 30 when absent or 0.
long long window_minutes(const nlohmann::json& inputs);
// `smooth.value` as whole points (fraction dropped); 1 (off) when absent or 0.
long long smooth_points(const nlohmann::json& inputs);
// `clear_after_ts.data`: each board's clear mark, as input_clear_marks reads it.
nh3::access::ClearMarks clear_marks(const nlohmann::json& inputs, const std::vector<std::string>& ids);

// Registers refresh_devices_cb, build_tabs, on_clear, on_reset and refresh_broker_card.
void register_control_handlers();

}  // namespace nh3::dashboard
