// The page's side of recording: the button and the tick's step, over the page's values.
#include "dashboard/recording_handlers.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dashboard/handlers.hpp"
#include "dashboard/view_controls.hpp"
#include "recording/recording.hpp"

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

json toggle_record_handler(const json& inputs) {
    std::optional<bool> rec_on = input_bool(inputs, "rec_on.data");
    std::optional<std::string> rec_dir = input_text(inputs, "rec-dir.value");
    recording::Switched s = recording::toggle_record(rec_on, view_of(rec_dir));
    return {{"rec_on.data", s.rec_on}, {"rec-state.children", s.state}};
}

json write_records_handler(const json& inputs) {
    // Every input is read first, so a value of the wrong kind fails the call before any write.
    std::optional<bool> rec_on = input_bool(inputs, "rec_on.data");
    std::vector<std::string> ids = selection(inputs);
    std::optional<std::string> rec_dir = input_text(inputs, "rec-dir.value");
    nh3::access::ClearMarks marks = clear_marks(inputs, ids);
    json answer = stored_progress(inputs);

    if (rec_on.value_or(false) && !ids.empty()) {
        // Entries that are not texts count as no progress; they are answered back unchanged.
        std::map<std::string, std::string> progress;
        for (const auto& [id, value] : answer.items()) {
            if (value.is_string()) progress[id] = value.get<std::string>();
        }
        for (auto& [id, text] : recording::write_records(ids, progress, view_of(rec_dir), marks)) {
            answer[id] = std::move(text);
        }
    }
    return {{"rec_last_ts.data", std::move(answer)}};
}

void register_recording_handlers() {
    register_handler("toggle_record", toggle_record_handler);
    register_handler("write_records", write_records_handler);
}

}  // namespace nh3::dashboard
