// The page's side of recording: the button and the tick's step, over the page's values.
#include <cmath>
#include <stdexcept>

#include "recording/clear_mark_input.hpp"
#include "recording/recording.hpp"

namespace nh3::recording {

using nlohmann::json;

namespace {

// An absent key, a null and inputs that are not an object all give a null pointer, which the
// readers below treat as "not given". The pointer leads into `inputs`, so it must not outlive it.
const json* find_input(const json& inputs, std::string_view key) {
    if (!inputs.is_object()) return nullptr;
    auto it = inputs.find(key);
    if (it == inputs.end() || it->is_null()) return nullptr;
    return &*it;
}

[[noreturn]] void wrong_kind(std::string_view key, std::string_view wanted) {
    throw std::invalid_argument("input '" + std::string(key) + "' must be " + std::string(wanted));
}

// Only a JSON boolean passes: 1 or "true" throws instead of being converted.
std::optional<bool> flag_input(const json& inputs, std::string_view key) {
    const json* v = find_input(inputs, key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_boolean()) wrong_kind(key, "true or false");
    return v->get<bool>();
}

std::optional<std::string> text_input(const json& inputs, std::string_view key) {
    const json* v = find_input(inputs, key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_string()) wrong_kind(key, "a text");
    return v->get<std::string>();
}

// A missing list reads as an empty one, but a single item that is not a text refuses the whole
// list.
std::vector<std::string> text_list_input(const json& inputs, std::string_view key) {
    std::vector<std::string> out;
    const json* v = find_input(inputs, key);
    if (v == nullptr) return out;
    if (!v->is_array()) wrong_kind(key, "a list of texts");
    for (const json& item : *v) {
        if (!item.is_string()) wrong_kind(key, "a list of texts");
        out.push_back(item.get<std::string>());
    }
    return out;
}

}  // namespace

// A missing rec_on counts as off, so the press asks for on. The answer carries the state
// toggle_record settled on: with a folder it cannot use, rec_on comes back false.
json toggle_record_handler(const json& inputs) {
    std::optional<bool> rec_on = flag_input(inputs, "rec_on.data");
    std::optional<std::string> rec_dir = text_input(inputs, "rec-dir.value");
    Switched s = toggle_record(rec_on, rec_dir ? std::optional<std::string_view>(*rec_dir) : std::nullopt);
    return {{"rec_on.data", s.rec_on}, {"rec-state.children", s.state}};
}

json write_records_handler(const json& inputs) {
    std::optional<bool> rec_on = flag_input(inputs, "rec_on.data");
    std::vector<std::string> selection = text_list_input(inputs, "devs.value");
    std::optional<std::string> rec_dir = text_input(inputs, "rec-dir.value");
    // Read before the recording flag is looked at, so a malformed mark throws even while recording
    // is off. A single number becomes the mark of the selected boards.
    nh3::access::ClearMarks marks = clear_marks_from(find_input(inputs, "clear_after_ts.data"), selection);
    const json* stored = find_input(inputs, "rec_last_ts.data");
    // The answer starts as a copy of the stored progress, so it goes back unchanged when nothing
    // is recorded. Stored progress that is not an object is replaced by an empty one instead of
    // being refused.
    json answer = stored != nullptr && stored->is_object() ? *stored : json::object();

    if (rec_on.value_or(false) && !selection.empty()) {
        // Entries that are not texts count as no progress; they are answered back unchanged.
        std::map<std::string, std::string> progress;
        for (const auto& [id, value] : answer.items()) {
            if (value.is_string()) progress[id] = value.get<std::string>();
        }
        auto updates = write_records(selection, progress,
                                     rec_dir ? std::optional<std::string_view>(*rec_dir) : std::nullopt, marks);
        // Only boards whose rows were written are in `updates`. With a and b stored and only a
        // written, a gets its new text and b keeps its old one, from which the next step goes on.
        for (auto& [id, text] : updates) answer[id] = std::move(text);
    }
    return {{"rec_last_ts.data", std::move(answer)}};
}

void register_recording_handlers(const RegisterFn& register_handler) {
    register_handler("toggle_record", toggle_record_handler);
    register_handler("write_records", write_records_handler);
}

}  // namespace nh3::recording
