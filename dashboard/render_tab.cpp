#include "dashboard/render_tab.hpp"

#include "dashboard/cards.hpp"
#include "dashboard/charts.hpp"
#include "dashboard/handlers.hpp"
#include "dashboard/view_controls.hpp"

namespace nh3::dashboard {

using nlohmann::json;

json render_tab(const json& inputs) {
    // Every input is read first, so a value of the wrong kind fails the call before any work.
    long long minutes = window_minutes(inputs);
    std::optional<std::string> tab = current_tab(inputs);
    std::vector<std::string> ids = selection(inputs);
    long long smooth = smooth_points(inputs);
    // The board branch reads the mark of its own board, which need not be selected.
    nh3::access::ClearMarks marks =
        clear_marks(inputs, tab && *tab != "overview" ? std::vector<std::string>{*tab} : ids);

    json content = tab && *tab == "overview"
                       ? overview_content(ids, minutes, smooth, marks)
                       : board_content(tab, minutes, smooth, tab ? marks.mark_for(*tab) : nullptr);
    return {{"tab-content.children", std::move(content)}};
}

void register_render_tab() { register_handler("render_tab", render_tab); }

}  // namespace nh3::dashboard
