// Handlers of the controls: the device list and selection, the tab strip, the clear mark and
// the network line.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <limits>

#include "access/catalogue.hpp"
#include "access/loading.hpp"
#include "core/clock.hpp"
#include "core/link_state.hpp"
#include "dashboard/handlers.hpp"
#include "dashboard/view_controls.hpp"

namespace nh3::dashboard {

using nlohmann::json;

namespace {

constexpr const char* OVERVIEW = "overview";

// A slider value as a whole number; huge values are kept within range rather than overflow.
long long whole(double v) {
    v = std::trunc(v);
    constexpr double limit = 1e15;
    return static_cast<long long>(std::clamp(v, -limit, limit));
}

// Most boards selected when the page fills an empty selection.
constexpr std::ptrdiff_t FIRST_SELECTION_MAX = 12;

json options_of(const std::vector<std::string>& ids) {
    json options = json::array();
    for (const auto& id : ids) options.push_back({{"label", id}, {"value", id}});
    return options;
}

json refresh_devices_cb(const json& inputs) {
    std::vector<std::string> chosen = selection(inputs);
    std::vector<std::string> catalogue = nh3::access::list_devices();

    std::vector<std::string> kept;
    for (const auto& id : chosen) {
        if (std::find(catalogue.begin(), catalogue.end(), id) != catalogue.end() &&
            std::find(kept.begin(), kept.end(), id) == kept.end()) {
            kept.push_back(id);
        }
    }
    // Nothing selected, or none of it has a live file any more: every known board, so a first
    // visit shows them all, up to a page's worth of cards and tabs.
    if (kept.empty()) {
        kept.assign(catalogue.begin(),
                    catalogue.begin() + std::min<std::ptrdiff_t>(FIRST_SELECTION_MAX, std::ssize(catalogue)));
    }
    return {{"devs.options", options_of(catalogue)}, {"devs.value", kept}};
}

json build_tabs(const json& inputs) {
    std::vector<std::string> chosen = selection(inputs);
    std::optional<std::string> tab = current_tab(inputs);

    json tabs = json::array({{{"label", "Vue d'ensemble"}, {"value", OVERVIEW}}});
    for (const auto& id : chosen) tabs.push_back({{"label", id}, {"value", id}});

    std::string value = OVERVIEW;
    if (tab && (*tab == OVERVIEW || std::find(chosen.begin(), chosen.end(), *tab) != chosen.end())) value = *tab;
    return {{"tabs.children", std::move(tabs)}, {"tabs.value", value}};
}

// "Vue vidée à HH:MM:SS", the station's local time of the press.
std::string cleared_line() {
    std::tm tm = core::local_tm(core::now());
    char clock[16];
    std::size_t n = std::strftime(clock, sizeof clock, "%H:%M:%S", &tm);
    return "Vue vid\u00e9e \u00e0 " + std::string(clock, n);
}

// Each selected board gets its own mark: the readings received up to the press (its latest PC
// time and the readings of that second). Readings received later show whatever their device
// time, a board's clock that starts again included. A board without dated rows gets none and is
// not cleared; a press with no mark at all leaves no mark (as "Reset vue" does).
json on_clear(const json& inputs) {
    json marks = json::object();
    for (const std::string& id : selection(inputs)) {
        if (marks.contains(id)) continue;
        nh3::access::TablePtr table = nh3::access::load_data_for(id);
        if (!table) continue;
        if (std::optional<nh3::access::ClearMark> mark = nh3::access::clear_mark_of(*table)) {
            marks[id] = nh3::access::received_text(mark->received);
        }
    }
    if (marks.empty()) return {{"clear_after_ts.data", nullptr}, {"clear-state.children", ""}};
    return {{"clear_after_ts.data", std::move(marks)}, {"clear-state.children", cleared_line()}};
}

json on_reset(const json&) { return {{"clear_after_ts.data", nullptr}, {"clear-state.children", ""}}; }

json refresh_broker_card(const json&) { return {{"broker-state.children", core::_get_broker_status()}}; }

}  // namespace

std::vector<std::string> selection(const json& inputs) { return input_text_list(inputs, "devs.value"); }

std::optional<std::string> current_tab(const json& inputs) { return input_text(inputs, "tabs.value"); }

long long window_minutes(const json& inputs) {
    std::optional<double> v = input_number(inputs, "win_min.value");
    long long minutes = v ? whole(*v) : 0;
    return minutes == 0 ? 30 : minutes;
}

long long smooth_points(const json& inputs) {
    std::optional<double> v = input_number(inputs, "smooth.value");
    long long points = v ? whole(*v) : 0;
    return points == 0 ? 1 : points;
}

nh3::access::ClearMarks clear_marks(const json& inputs, const std::vector<std::string>& ids) {
    return input_clear_marks(inputs, "clear_after_ts.data", ids);
}

void register_control_handlers() {
    register_handler("refresh_devices_cb", refresh_devices_cb);
    register_handler("build_tabs", build_tabs);
    register_handler("on_clear", on_clear);
    register_handler("on_reset", on_reset);
    register_handler("refresh_broker_card", refresh_broker_card);
}

}  // namespace nh3::dashboard
