// The page's side of recording: the button and the tick's step, over the page's values.
#include "dashboard/recording_handlers.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dashboard/handlers.hpp"
#include "dashboard/view_controls.hpp"
#include "recording/station_recording.hpp"

namespace nh3::dashboard {

using nlohmann::json;

namespace {

// The progress as the page holds it; a store that holds no map counts as an empty one.
json stored_progress(const json& inputs) {
    auto it = inputs.find("rec_last_ts.data");
    return it != inputs.end() && it->is_object() ? *it : json::object();
}

std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

}  // namespace

// The station's recording as the page shows it: the flag, the state line and its details.
json shown_state(json answer, bool page_on) {
    recording::RecordingState state = recording::recording_state();
    answer["rec_on.data"] = state.on;
    if (state.on) {
        answer["rec-state.children"] = "\U0001f7e6 recording \u2192 " + state.folder;
    } else if (page_on) {
        answer["rec-state.children"] = "\u23f9\ufe0f idle";  // stopped from another page, or gone at a restart
    }
    answer["rec-info.children"] = recording::recording_details(state);
    return answer;
}

json toggle_record_handler(const json& inputs) {
    std::optional<bool> rec_on = input_bool(inputs, "rec_on.data");
    std::optional<std::string> rec_dir = input_text(inputs, "rec-dir.value");
    std::vector<std::string> ids = selection(inputs);
    nh3::access::ClearMarks marks = clear_marks(inputs, ids);
    // The station records: the button switches it, whichever page pressed it.
    recording::Switched s = recording::switch_recording(!rec_on.value_or(false), view_of(rec_dir), ids, marks);
    return {{"rec_on.data", s.rec_on},
            {"rec-state.children", s.state},
            {"rec-info.children", recording::recording_details(recording::recording_state())}};
}

json write_records_handler(const json& inputs) {
    // Every input is read first, so a value of the wrong kind fails the call before anything changes.
    const bool page_on = input_bool(inputs, "rec_on.data").value_or(false);
    std::vector<std::string> ids = selection(inputs);
    input_text(inputs, "rec-dir.value");
    nh3::access::ClearMarks marks = clear_marks(inputs, ids);
    json answer = stored_progress(inputs);

    // The station copies the rows, page or no page; a page only tells it the selection it changed
    // to (the last one sent wins) and shows its state. `rec_sel` is the selection this page sent
    // last: a page that loads, or reloads, changes nothing by being there.
    auto sent = inputs.find("rec_sel.data");
    if (sent != inputs.end() && sent->is_array() && !sent->empty() && *sent != json(ids)) {
        recording::set_recorded_boards(ids, marks);
    }
    answer = json{{"rec_last_ts.data", std::move(answer)}, {"rec_sel.data", ids}};
    return shown_state(std::move(answer), page_on);
}

void register_recording_handlers() {
    register_handler("toggle_record", toggle_record_handler);
    register_handler("write_records", write_records_handler);
}

}  // namespace nh3::dashboard
