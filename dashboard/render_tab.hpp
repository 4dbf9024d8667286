#pragma once
// The handler render_tab: the content of `tab-content` at every tick, the overview's cards or
// the current board's charts.
#include <string>

#include <nlohmann/json.hpp>

namespace nh3::dashboard {

// {"tab-content.children": ...} for the inputs tabs.value, devs.value, smooth.value,
// clear_after_ts.data, win_min.value and zoom.data (the span of PC times the operator zoomed a
// board's charts into: {"tab", "from", "to"} as the chart library writes dates). A page that
// keeps its charts between ticks sends chart_rev.data (what it holds, {} for nothing) and gets
// chart_rev.data back, with the board's charts or only their change (chart_change.hpp).
nlohmann::json render_tab(const nlohmann::json& inputs);
// The same outputs as JSON text, numbers written straight out.
std::string render_tab_text(const nlohmann::json& inputs);

void register_render_tab();

}  // namespace nh3::dashboard
