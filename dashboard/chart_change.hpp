#pragma once
// A board's charts for a page that keeps them between ticks. The page tells what it holds: the
// revision of its last answer (window, smoothing, clear marks, the rows it shows by their places)
// with its last point per trace. When that still holds, the answer carries only the change: the
// points to drop at the window's start, the first points whose smoothed values moved with the
// window's start, and the points added since; anything else gets the whole charts. Numbers are
// written straight into the answer's text, times as local wall time in epoch milliseconds.
#include <string>

#include <nlohmann/json.hpp>

#include "access/view.hpp"

namespace nh3::dashboard {

// The outputs object of render_tab's board branch, as JSON text, for a window drawn from raw rows:
//   {"tab-content.children": <the charts>, "chart_rev.data": <revision>}, or
//   {"tab-content.change": {"drop": D, "trim": T, "head": H, "x": [...],
//                           "charts": [[{"head": [...], "y": [...]}, ...], ...]},
//    "chart_rev.data": <revision>}
// A change applies to each trace of each chart in order: drop D entries at the start, T at the
// end, put the H head values in the first H entries (y only), then append x and y. Entries
// include the nulls that break a line at a pause. `clear_input` is the page's clear-mark value
// as sent (part of the revision); `held` the page's revision ({} when it holds no charts).
std::string board_answer_text(const std::string& tab, long long minutes, long long smooth,
                              const nh3::access::ClearMark* mark, const nlohmann::json& clear_input,
                              const nlohmann::json& held);

}  // namespace nh3::dashboard
