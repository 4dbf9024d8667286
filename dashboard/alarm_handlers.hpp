#pragma once
// The handlers of the page's alarms. The station keeps the states and the rules; the page shows
// what it answers, so a second page sees the same alarms and an acknowledgement from either.
//   alarms_state      {}                                   -> {"alarms"}
//   alarm_ack         {"alarm.board", "alarm.rule"}         -> {"alarms", "alarm_error"}
//   alarm_rules       {}                                   -> {"rules", "journal"}
//   alarm_rules_save  {"alarm.rules" (the file's JSON text)} -> {"rules", "journal", "rules_error"}
// "alarms" lists the alarms shown (board, rule, state, value, unit, since, acknowledged); "rules"
// is the rules file's text; "journal" its last 7 days, newest first.
#include <nlohmann/json.hpp>

namespace nh3::dashboard {

nlohmann::json alarms_state_handler(const nlohmann::json& inputs);
nlohmann::json alarm_ack_handler(const nlohmann::json& inputs);
nlohmann::json alarm_rules_handler(const nlohmann::json& inputs);
nlohmann::json alarm_rules_save_handler(const nlohmann::json& inputs);

// The lines of a board's card about its alarms (null when it has none shown).
nlohmann::json alarm_card_lines(const std::string& board);

void register_alarm_handlers();

}  // namespace nh3::dashboard
