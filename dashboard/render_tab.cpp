#include "dashboard/render_tab.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "access/loading.hpp"
#include "access/table.hpp"

#include "dashboard/answer_text.hpp"
#include "dashboard/cards.hpp"
#include "dashboard/chart_change.hpp"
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

// The page's values, read before any work so that a value of the wrong kind fails the call first.
struct TabInputs {
    long long minutes = 30;
    std::optional<std::string> tab;
    std::vector<std::string> ids;
    long long smooth = 1;
    nh3::access::ClearMarks marks;
    // What a page that keeps its charts between ticks holds of them; none from a page that does not.
    const json* held = nullptr;

    explicit TabInputs(const json& inputs)
        : minutes(window_minutes(inputs)),
          tab(current_tab(inputs)),
          ids(selection(inputs)),
          smooth(smooth_points(inputs)),
          // The board branch reads the mark of its own board, which need not be selected.
          marks(clear_marks(inputs, tab && *tab != "overview" ? std::vector<std::string>{*tab} : ids)) {
        auto it = inputs.find("chart_rev.data");
        if (it != inputs.end() && !it->is_null()) held = &*it;
    }
    bool board() const { return !tab || *tab != "overview"; }
    const nh3::access::ClearMark* board_mark() const { return tab ? marks.mark_for(*tab) : nullptr; }
};

json content_of(const TabInputs& in, const json& inputs) {
    if (!in.board()) return overview_content(in.ids, in.minutes, in.smooth, in.marks);
    return board_content(in.tab, in.minutes, in.smooth, in.board_mark(),
                         in.tab ? zoom_span(inputs, *in.tab) : std::nullopt);
}

// The answer as JSON text, the content between `before` and `after`: a window drawn from buckets
// is written straight out.
std::string content_text(const TabInputs& in, const json& inputs, std::string_view before, std::string_view after) {
    std::string out(before);
    if (!in.board()) {
        out += answer_dump(overview_content(in.ids, in.minutes, in.smooth, in.marks));
    } else {
        append_board_content_text(out, in.tab, in.minutes, in.smooth, in.board_mark(),
                                  in.tab ? zoom_span(inputs, *in.tab) : std::nullopt);
    }
    out += after;
    return out;
}

}  // namespace

std::string render_tab_text(const json& inputs) {
    TabInputs in(inputs);
    if (in.held == nullptr) return content_text(in, inputs, "{\"tab-content.children\":", "}");
    // Windows drawn from raw rows are kept by the page between ticks; the overview, no tab and
    // long windows (bucket steps, zooms drawn anew) are answered whole, and the page then holds no
    // charts it could add to. So is a board whose history is still being read (its progress line).
    if (in.board() && in.tab && !in.tab->empty() &&
        static_cast<double>(in.minutes) <= nh3::access::LONGEST_RAW_WINDOW_MINUTES &&
        !nh3::access::history_read_percent(*in.tab)) {
        auto clear = inputs.find("clear_after_ts.data");
        return board_answer_text(*in.tab, in.minutes, in.smooth, in.board_mark(),
                                 clear == inputs.end() ? json() : *clear, *in.held);
    }
    return content_text(in, inputs, "{\"tab-content.children\":", ",\"chart_rev.data\":{}}");
}

json render_tab(const json& inputs) {
    TabInputs in(inputs);
    if (in.held == nullptr) return {{"tab-content.children", content_of(in, inputs)}};
    return json::parse(render_tab_text(inputs));
}

void register_render_tab() {
    register_handler("render_tab", render_tab);
    register_text_handler("render_tab", render_tab_text);
}

}  // namespace nh3::dashboard
