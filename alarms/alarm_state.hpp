#pragma once
// The state of one rule for one board, and how a value, the passing time and a person move it.
// A condition must hold for the rule's time before the alarm fires; a firing alarm ends only past
// the clearing threshold; it stays shown until it has both ended and been acknowledged.
#include <cstdint>
#include <string_view>

#include "alarms/rules.hpp"

namespace nh3::alarms {

using Micros = std::int64_t;  // PC time, microseconds of the local wall clock

enum class Phase {
    NoValue,  // the board has not given the value ("sans valeur")
    Normal,
    Pending,  // condition met, waiting for the rule's time
    Firing,
    Cleared,  // ended, not acknowledged yet
};

struct AlarmState {
    Phase phase = Phase::NoValue;
    bool acknowledged = false;   // of the firing alarm
    bool shown_cleared = false;  // pending again while an earlier alarm is still Cleared
    Micros pending_since = 0;
    Micros since = 0;  // when it fired
    double value = 0;  // the value when it fired (then the latest while it fires)
    bool operator==(const AlarmState&) const = default;
};

enum class Change { None, Fired, Ended, Acknowledged };

// A threshold rule's value at `t`; NaN: the row lacks it.
Change on_value(AlarmState& s, const Rule& rule, double value, Micros t);
// A silence rule at `now`, `silent_s` seconds after the board's latest row (negative: the board
// never sent).
Change on_silence(AlarmState& s, const Rule& rule, double silent_s, Micros now);
// A person acknowledges: a firing alarm is acknowledged, an ended one goes back to normal.
Change acknowledge(AlarmState& s);

// Whether the page shows it in the alarm bar: firing, or ended and not acknowledged.
bool shown(const AlarmState& s);

std::string_view phase_name(Phase p);  // "sans_valeur", "normal", "pending", "firing", "cleared"
Phase phase_named(std::string_view name);
std::string_view change_name(Change c);  // "firing", "cleared", "acknowledged"

}  // namespace nh3::alarms
