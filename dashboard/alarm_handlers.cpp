/*
 * Answers the page's alarm requests with JSON built from the alarms module, and makes the alarm
 * lines of a board's card. The two handlers that change something read their inputs first, then
 * make the change, and only then read the state back, so the answer shows its effect beside the
 * error text. Nothing is kept here between calls.
 */
#include "dashboard/alarm_handlers.hpp"

#include <algorithm>
#include <cmath>

#include "access/csv_text.hpp"
#include "alarms/rule_store.hpp"
#include "alarms/rules.hpp"
#include "alarms/station_alarms.hpp"
#include "dashboard/handlers.hpp"
#include "dashboard/theme.hpp"

namespace nh3::dashboard {

using nlohmann::json;

namespace {

// 604,800,000,000 microseconds; the LL makes the whole product 64-bit, as it would overflow an
// int.
constexpr alarms::Micros JOURNAL_SPAN = 7LL * 24 * 3600 * 1'000'000;

json alarm_list() {
    json list = json::array();
    for (const alarms::ListedAlarm& a : alarms::shown_alarms()) {
        list.push_back({{"board", a.board},
                        {"rule", a.rule},
                        {"state", alarms::phase_name(a.state.phase)},
                        {"value", alarms::value_text(a.state.value)},
                        {"unit", a.unit},
                        {"since", alarms::time_text(a.state.since)},
                        {"acknowledged", a.state.acknowledged}});
    }
    return list;
}

json rules_and_journal() {
    json journal = json::array();
    std::vector<std::vector<std::string>> rows = alarms::journal_since(alarms::now_pc() - JOURNAL_SPAN);
    // Walked from the back: newest first holds as long as journal_since returns its rows oldest
    // first.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) journal.push_back(*it);
    return {{"rules", alarms::rules_json(alarms::current_rules()->rules).dump(2)}, {"journal", std::move(journal)}};
}

// Absent and empty count the same. Handlers call this while building the arguments of the change,
// so a BadInput leaves everything as it was.
std::string text_input(const json& inputs, std::string_view key) {
    std::optional<std::string> v = input_text(inputs, key);
    if (!v || v->empty()) throw BadInput(std::string(key) + ": missing");
    return *v;
}

}  // namespace

json alarms_state_handler(const json&) { return {{"alarms", alarm_list()}}; }

json alarm_ack_handler(const json& inputs) {
    const std::string error =
        alarms::acknowledge_alarm(text_input(inputs, "alarm.board"), text_input(inputs, "alarm.rule"));
    return {{"alarms", alarm_list()}, {"alarm_error", error}};
}

json alarm_rules_handler(const json&) { return rules_and_journal(); }

json alarm_rules_save_handler(const json& inputs) {
    const std::string error = alarms::write_rules(text_input(inputs, "alarm.rules"));
    // Read after the write, so the page gets the rules now current, not an echo of the text it
    // sent.
    json out = rules_and_journal();
    out["rules_error"] = error;
    return out;
}

json alarm_card_lines(const std::string& board) {
    json lines = json::array();
    for (const alarms::ListedAlarm& a : alarms::board_alarms(board)) {
        if (!alarms::shown(a.state)) continue;
        std::string text = "\u26a0 " + a.rule + ": " + alarms::value_text(a.state.value);
        if (!a.unit.empty()) text += " " + a.unit;
        // The end of an alarm takes precedence: one that is both over and acknowledged reads only
        // "(terminée)".
        if (a.state.phase != alarms::Phase::Firing) {
            text += " (terminée)";
        } else if (a.state.acknowledged) {
            text += " (acquittée)";
        }
        lines.push_back(div(json::array({bold(text)}), {{"color", "#c62828"}, {"marginBottom", "4px"}}));
    }
    // Null lets the card leave this part out; an empty div would still be added to it.
    if (lines.empty()) return nullptr;
    return div(std::move(lines));
}

void register_alarm_handlers() {
    register_handler("alarms_state", alarms_state_handler);
    register_handler("alarm_ack", alarm_ack_handler);
    register_handler("alarm_rules", alarm_rules_handler);
    register_handler("alarm_rules_save", alarm_rules_save_handler);
}

}  // namespace nh3::dashboard
