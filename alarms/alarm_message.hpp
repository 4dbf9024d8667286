#pragma once
// A change of an alarm as the broker and the web hook receive it.
#include <string>
#include <string_view>

#include "alarms/station_alarms.hpp"

namespace nh3::alarms {

// The retained state: {"state", "value", "since", "acknowledged"}; "state" is "firing", "cleared"
// (ended, not acknowledged) or "normal" (ended and acknowledged).
std::string state_json(const AlarmEvent& e);

// The web hook's body: the state's keys with the board, the rule, the change, the unit and its time.
std::string hook_json(const AlarmEvent& e, std::string_view station_id);

}  // namespace nh3::alarms
