#pragma once
// Server-side handlers of the page. A handler receives the values of its triggers and reads as
// {"<id>.<property>": value} and answers the properties it sets in the same form; a property it
// leaves out keeps its value on the page. The HTTP door is POST /_handler/<name> with
// {"inputs": {...}}, answered by {"outputs": {...}}.
//
// Each handler lives in its own file and is registered once, from register_all_handlers()
// (handler_table.cpp), while the page is built at start-up.
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/view.hpp"

namespace nh3::dashboard {

using HandlerFn = std::function<nlohmann::json(const nlohmann::json& inputs)>;

// A value of the wrong kind in the inputs: the call answers 400 and nothing changes.
struct BadInput : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Registers (or replaces) a handler. Called while the page is built, before serving starts.
void register_handler(std::string name, HandlerFn fn);

// A handler that writes its outputs object as JSON text itself: long arrays of numbers go straight
// into the text rather than through a JSON tree. The HTTP door calls it in place of the handler
// registered under the same name, which stays for callers that want the JSON value.
using HandlerTextFn = std::function<std::string(const nlohmann::json& inputs)>;
void register_text_handler(std::string name, HandlerTextFn fn);
// The registered handler of that name, or null.
const HandlerFn* find_handler(std::string_view name);
// Names of all registered handlers, sorted.
std::vector<std::string> handler_names();

// Registers every handler of the program (handler_table.cpp).
void register_all_handlers();

// Deepest nesting of arrays and objects a handler call's body may hold. Handlers and the JSON
// library copy values recursively: a deeper body is refused before any of them sees it.
inline constexpr int MAX_BODY_NESTING = 64;

// Whether the JSON text nests arrays and objects deeper than `limit`. Reads the bytes once,
// without recursion; text that is not JSON is measured all the same.
bool nests_deeper_than(std::string_view json_text, int limit);

// One call through the HTTP door: the status and the JSON text of the answer.
struct HandlerAnswer {
    int status = 200;
    std::string body;
};
// 404 for an unknown handler; 400 for a body nested deeper than MAX_BODY_NESTING, a body that
// is not {"inputs": {...}} or a BadInput;
// 500 for any other error inside the handler. The error text is in {"error": "..."}.
HandlerAnswer answer_handler_call(std::string_view name, std::string_view body);

// Readers of one input value. An absent key and JSON null both mean "absent".
// Each throws BadInput naming the key when the value has another kind.
std::optional<std::string> input_text(const nlohmann::json& inputs, std::string_view key);
std::optional<double> input_number(const nlohmann::json& inputs, std::string_view key);
std::optional<bool> input_bool(const nlohmann::json& inputs, std::string_view key);
// A list of texts (absent gives an empty list).
std::vector<std::string> input_text_list(const nlohmann::json& inputs, std::string_view key);
// Clear marks (none when absent). An object maps a board's id to its mark (a board absent from it
// is not cleared): the text of the readings received up to the press (access::received_text),
// or, as earlier pages hold it, a whole number of device-time milliseconds; a whole number alone,
// as still earlier pages hold it, is one device-time mark for each of `ids`.
nh3::access::ClearMarks input_clear_marks(const nlohmann::json& inputs, std::string_view key,
                                          const std::vector<std::string>& ids);

}  // namespace nh3::dashboard
