#include "dashboard/render_tab.hpp"

#include <optional>
#include <string>
#include <utility>

#include "access/table.hpp"

#include "dashboard/cards.hpp"
#include "dashboard/charts.hpp"
#include "dashboard/handlers.hpp"
#include "dashboard/view_controls.hpp"

namespace nh3::dashboard {

using nlohmann::json;

namespace {

// A date as the chart library writes it ("2026-03-02 10:15", "2026-03-02 10:15:30.25") as a
// PC time; nothing for another text.
std::optional<nh3::access::DateTime> chart_date(const json& value) {
    if (!value.is_string()) return std::nullopt;
    std::string text = value.get<std::string>();
    if (text.size() == 10) text += " 00:00:00";
    if (text.size() == 16) text += ":00";
    if (text.size() > 26) text.resize(26);  // microseconds at most
    if (text.size() >= 11 && text[10] == ' ') text[10] = 'T';
    return nh3::access::parse_pc_time_iso(text);
}

// The span a board's charts were zoomed into, for that board only; a span that cannot be read is
// no zoom (the charts then show their whole window).
std::optional<std::pair<nh3::access::DateTime, nh3::access::DateTime>> zoom_span(const json& inputs,
                                                                                 const std::string& tab) {
    auto it = inputs.find("zoom.data");
    if (it == inputs.end() || !it->is_object() || it->value("tab", json()) != tab) return std::nullopt;
    std::optional<nh3::access::DateTime> from = chart_date(it->value("from", json()));
    std::optional<nh3::access::DateTime> to = chart_date(it->value("to", json()));
    if (!from || !to || *to <= *from) return std::nullopt;
    return std::pair{*from, *to};
}

}  // namespace

json render_tab(const json& inputs) {
    // Every input is read first, so a value of the wrong kind fails the call before any work.
    long long minutes = window_minutes(inputs);
    std::optional<std::string> tab = current_tab(inputs);
    std::vector<std::string> ids = selection(inputs);
    long long smooth = smooth_points(inputs);
    // The board branch reads the mark of its own board, which need not be selected.
    nh3::access::ClearMarks marks =
        clear_marks(inputs, tab && *tab != "overview" ? std::vector<std::string>{*tab} : ids);

    json content = tab && *tab == "overview" ? overview_content(ids, minutes, smooth, marks)
                                             : board_content(tab, minutes, smooth, tab ? marks.mark_for(*tab) : nullptr,
                                                             tab ? zoom_span(inputs, *tab) : std::nullopt);
    return {{"tab-content.children", std::move(content)}};
}

void register_render_tab() { register_handler("render_tab", render_tab); }

}  // namespace nh3::dashboard
