/*
 * Keeps the handlers by name and turns a call's name and JSON body into an HTTP status and a JSON
 * answer. answer_handler_call checks the name, the nesting and the shape of the body in turn, then
 * runs the handler on its `inputs` object. Handlers read their values through the input_
 * functions, whose BadInput becomes a 400 answer.
 */
#include "dashboard/handlers.hpp"

#include <algorithm>
#include <cmath>
#include <map>

namespace nh3::dashboard {

using nlohmann::json;

namespace {

// Filled once while the page is built, before any request thread exists; read-only afterwards.
std::map<std::string, HandlerFn, std::less<>>& registry() {
    static std::map<std::string, HandlerFn, std::less<>> handlers;
    return handlers;
}

// Handlers that write their outputs as JSON text themselves. A name here is reached only if
// registry() holds it too, since answer_handler_call looks there first.
std::map<std::string, HandlerTextFn, std::less<>>& text_registry() {
    static std::map<std::string, HandlerTextFn, std::less<>> handlers;
    return handlers;
}

// The message may quote a name or a text that is not UTF-8; with `replace`, dump substitutes the
// bad bytes instead of throwing.
std::string error_body(std::string_view message) {
    return json{{"error", std::string(message)}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

// An absent key and an explicit null give the same answer, so the input_ functions treat both as
// "not given". The pointer is into `inputs` and lives no longer than it.
const json* find_input(const json& inputs, std::string_view key) {
    if (!inputs.is_object()) return nullptr;
    auto it = inputs.find(key);
    if (it == inputs.end() || it->is_null()) return nullptr;
    return &*it;
}

[[noreturn]] void wrong_kind(std::string_view key, std::string_view wanted) {
    throw BadInput("input '" + std::string(key) + "' must be " + std::string(wanted));
}

// A number without fraction that fits in 64 bits, written as an integer or not; none otherwise.
std::optional<long long> whole_number(const json& v) {
    // Tested first because is_number_integer is true for unsigned values as well; above 2^63 - 1
    // the conversion would not keep the value.
    if (v.is_number_unsigned()) {
        if (v.get<unsigned long long>() > 9223372036854775807ULL) return std::nullopt;
        return v.get<long long>();
    }
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_float()) {
        double d = v.get<double>();
        // 2^63 is the first double above the 64-bit range.
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9223372036854775808.0) {
            return static_cast<long long>(d);
        }
    }
    return std::nullopt;
}

}  // namespace

// A name registered again replaces the earlier function.
void register_handler(std::string name, HandlerFn fn) { registry()[std::move(name)] = std::move(fn); }

void register_text_handler(std::string name, HandlerTextFn fn) { text_registry()[std::move(name)] = std::move(fn); }

// The pointer stays good while other names are added, as a map doesn't move its entries.
const HandlerFn* find_handler(std::string_view name) {
    auto& handlers = registry();
    auto it = handlers.find(name);
    return it == handlers.end() ? nullptr : &it->second;
}

std::vector<std::string> handler_names() {
    std::vector<std::string> names;
    for (const auto& [name, fn] : registry()) names.push_back(name);
    return names;
}

// Counts open brackets outside strings, without building anything. With a limit of 2, "[[["
// answers true at the third bracket, while the same brackets between quotes count for nothing.
// Whether the brackets match is left to the parser.
bool nests_deeper_than(std::string_view json_text, int limit) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : json_text) {
        if (in_string) {
            // The character after a backslash is skipped, so an escaped quote doesn't end the
            // string and the second of two backslashes doesn't escape what follows.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

HandlerAnswer answer_handler_call(std::string_view name, std::string_view body) {
    const HandlerFn* fn = find_handler(name);
    if (fn == nullptr) return {404, error_body("unknown handler '" + std::string(name) + "'")};
    // Done before parsing, so a body nested too deep is refused without a tree being built from
    // it.
    if (nests_deeper_than(body, MAX_BODY_NESTING)) {
        return {400, error_body("the body nests deeper than " + std::to_string(MAX_BODY_NESTING) + " levels")};
    }

    // With exceptions off, a syntax error gives a discarded value, tested next.
    json request = json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
    if (request.is_discarded()) return {400, error_body("the body is not valid JSON")};
    if (!request.is_object()) return {400, error_body("the body must be a JSON object")};
    auto inputs = request.find("inputs");
    if (inputs == request.end() || !inputs->is_object()) {
        return {400, error_body("the body must hold an object 'inputs'")};
    }

    try {
        if (auto text = text_registry().find(name); text != text_registry().end()) {
            // The handler's text is put in as it stands, neither parsed nor checked: it must be a
            // complete JSON value in valid UTF-8.
            return {200, "{\"outputs\":" + text->second(*inputs) + "}"};
        }
        json outputs = (*fn)(*inputs);
        // A handler that returns null changes nothing and is answered with empty outputs; any
        // other value that is not an object is an error of the handler, hence 500.
        if (outputs.is_null()) outputs = json::object();
        if (!outputs.is_object()) return {500, error_body("handler '" + std::string(name) + "' gave no object")};
        // Texts from files may hold bytes that are not UTF-8: replace them rather than fail.
        return {200, json{{"outputs", std::move(outputs)}}.dump(-1, ' ', false, json::error_handler_t::replace)};
    } catch (const BadInput& e) {
        return {400, error_body(e.what())};
    } catch (const std::exception& e) {
        return {500, error_body(std::string("handler '") + std::string(name) + "' failed: " + e.what())};
    }
}

std::optional<std::string> input_text(const json& inputs, std::string_view key) {
    const json* v = find_input(inputs, key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_string()) wrong_kind(key, "a text");
    return v->get<std::string>();
}

std::optional<double> input_number(const json& inputs, std::string_view key) {
    const json* v = find_input(inputs, key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_number()) wrong_kind(key, "a number");
    return v->get<double>();
}

std::optional<bool> input_bool(const json& inputs, std::string_view key) {
    const json* v = find_input(inputs, key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_boolean()) wrong_kind(key, "true or false");
    return v->get<bool>();
}

// An absent list and an empty one look the same to the caller. One item of another kind refuses
// the whole list.
std::vector<std::string> input_text_list(const json& inputs, std::string_view key) {
    std::vector<std::string> out;
    const json* v = find_input(inputs, key);
    if (v == nullptr) return out;
    if (!v->is_array()) wrong_kind(key, "a list of texts");
    out.reserve(v->size());
    for (const auto& item : *v) {
        if (!item.is_string()) wrong_kind(key, "a list of texts");
        out.push_back(item.get<std::string>());
    }
    return out;
}

// Accepts one number for all boards or an object with a mark for each. With boards A and B, 1500
// marks both, while {"A": 1500} marks A alone. `ids` serves only the first form: the object's keys
// are taken as they come.
nh3::access::ClearMarks input_clear_marks(const json& inputs, std::string_view key,
                                          const std::vector<std::string>& ids) {
    constexpr std::string_view wanted = "a whole number or an object of marks by board";
    const json* v = find_input(inputs, key);
    if (v == nullptr) return {};
    if (!v->is_object()) {
        std::optional<long long> mark = whole_number(*v);
        if (!mark) wrong_kind(key, wanted);
        return nh3::access::ClearMarks::same_for(ids, *mark);
    }
    nh3::access::ClearMarks marks;
    for (const auto& [id, value] : v->items()) {
        // A text is a mark by what was received and a number one by device time; the two may be
        // mixed in one object. A null here is refused, unlike a null for the whole input.
        if (value.is_string()) {
            std::optional<nh3::access::ReceivedUpTo> received =
                nh3::access::parse_received_text(value.get<std::string>());
            if (!received) wrong_kind(key, wanted);
            marks.by_board[id].received = std::move(*received);
            continue;
        }
        std::optional<long long> mark = whole_number(value);
        if (!mark) wrong_kind(key, wanted);
        marks.by_board[id] = nh3::access::ClearMark::from_device_time(*mark);
    }
    return marks;
}

}  // namespace nh3::dashboard
