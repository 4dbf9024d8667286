#pragma once
// The handler render_tab: the content of `tab-content` at every tick, the overview's cards or
// the current board's charts.
#include <nlohmann/json.hpp>

namespace nh3::dashboard {

// {"tab-content.children": ...} for the inputs tabs.value, devs.value, smooth.value,
// clear_after_ts.data, win_min.value and zoom.data (the span of PC times the operator zoomed a
// board's charts into: {"tab", "from", "to"} as the chart library writes dates).
nlohmann::json render_tab(const nlohmann::json& inputs);

void register_render_tab();

}  // namespace nh3::dashboard
