#pragma once
// The station's alarms: a job on the follower evaluates every rule on every new row of each board
// it watches, and every second the silence rules, page or no page. Each change (fired, ended,
// acknowledged) goes to the console, the journal `alarms.csv`, and to the outputs that listen
// (broker, web hook). The states are saved (`.alarms_state.json`) so that a restart keeps a firing
// alarm firing without firing it again.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "alarms/alarm_state.hpp"

namespace nh3::alarms {

// One change as the outputs tell it.
struct AlarmEvent {
    std::string board;
    std::string rule;
    Change change = Change::None;
    AlarmState state;  // after the change
    std::string unit;
    Micros at = 0;  // PC time of the change
};

// Loads the rules (the default file at the first start) and the saved states, then starts the
// job's thread on the follower (start the follower and the exposure job first).
void start_alarms();
void stop_alarms();

// Called on the job's thread (or a page's, for an acknowledgement) after each change is
// journalled, in the order of the changes; must not block.
void add_alarm_listener(std::function<void(const AlarmEvent&)> listener);

// An alarm as the page lists it.
struct ListedAlarm {
    std::string board;
    std::string rule;
    AlarmState state;
    std::string unit;
};
// The alarms the page shows: firing, or ended and not acknowledged, oldest first.
std::vector<ListedAlarm> shown_alarms();
// Every state of a board (for its card), "sans valeur" ones included.
std::vector<ListedAlarm> board_alarms(std::string_view board);

// A person acknowledges the alarm of `rule` on `board`; empty on success, else why not.
std::string acknowledge_alarm(std::string_view board, std::string_view rule);

// The journal's rows (t_pc, deviceId, rule, state, value) from PC time `from` on, oldest first.
std::vector<std::vector<std::string>> journal_since(Micros from);

// The PC time now, whole seconds.
Micros now_pc();
// A PC time as the journal, the broker and the page show it: "YYYY-MM-DDTHH:MM:SS".
std::string time_text(Micros t);

// The value as the console and the page show it: at most one decimal.
std::string value_text(double value);

}  // namespace nh3::alarms
