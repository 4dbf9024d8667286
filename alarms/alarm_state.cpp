/*
 * Runs the state machine of one rule on one board. on_value and on_silence reduce their input to
 * two flags, condition met and condition cleared, and step moves the phase from these; acknowledge
 * is the person's side. The caller owns the AlarmState and passes the same one each time, as the
 * waiting time is measured from what earlier calls left in it. A returned Change other than None
 * marks a move worth telling.
 */
#include "alarms/alarm_state.hpp"

#include <cmath>

namespace nh3::alarms {

namespace {

constexpr double MICROS_PER_S = 1e6;

// Moves the state by whether the condition holds now (`met`) and whether it is cleared (`clear`).
Change step(AlarmState& s, bool met, bool clear, double for_s, double value, Micros t) {
    switch (s.phase) {
        case Phase::Firing:
            s.value = value;
            if (!clear) return Change::None;
            // An alarm acknowledged while firing has nothing left to show once it ends; otherwise
            // it stays Cleared until acknowledge.
            s.phase = s.acknowledged ? Phase::Normal : Phase::Cleared;
            s.acknowledged = false;
            return Change::Ended;
        case Phase::Cleared:
        case Phase::NoValue:
        case Phase::Normal:
            if (!met) {
                if (s.phase == Phase::NoValue) s.phase = Phase::Normal;
                return Change::None;
            }
            // Remembers the ended alarm that Pending hides, so that a dip or a missing value can
            // bring Cleared back.
            s.shown_cleared = s.phase == Phase::Cleared;
            s.phase = Phase::Pending;
            s.pending_since = t;
            [[fallthrough]];
        case Phase::Pending:
            if (!met) {
                // A dip: the time starts again at the next reading over the threshold.
                s.phase = s.shown_cleared ? Phase::Cleared : Phase::Normal;
                s.shown_cleared = false;
                return Change::None;
            }
            // With for_s 10, a reading 4 s after pending_since waits and one at 10 s fires. With
            // for_s 0 the difference is 0 on the first call, so the alarm fires at once.
            if (static_cast<double>(t - s.pending_since) < for_s * MICROS_PER_S) return Change::None;
            s.phase = Phase::Firing;
            s.shown_cleared = false;
            s.acknowledged = false;
            s.since = t;
            s.value = value;
            return Change::Fired;
    }
    return Change::None;
}

}  // namespace

Change on_value(AlarmState& s, const Rule& rule, double value, Micros t) {
    if (!std::isfinite(value)) {
        // Without the value nothing is known: a firing or ended alarm stays as it is.
        if (s.phase == Phase::Normal || s.phase == Phase::Pending) {
            s.phase = s.shown_cleared ? Phase::Cleared : Phase::NoValue;
            s.shown_cleared = false;
        }
        return Change::None;
    }
    // Between the two thresholds neither flag is set: with above 25 and clear 20, a firing alarm
    // keeps firing at 22 and ends at 19.
    const bool met = rule.above ? value > rule.threshold : value < rule.threshold;
    const bool clear = rule.above ? value < rule.clear : value > rule.clear;
    return step(s, met, clear, rule.for_s, value, t);
}

Change on_silence(AlarmState& s, const Rule& rule, double silent_s, Micros now) {
    if (silent_s < 0) return Change::None;  // never sent: nothing to miss
    const bool met = silent_s >= rule.silent_for_s;
    // Silence has no band between the thresholds: the first call with silent_s under the limit
    // ends the alarm.
    return step(s, met, !met, 0, std::floor(silent_s), now);
}

Change acknowledge(AlarmState& s) {
    if (s.phase == Phase::Firing && !s.acknowledged) {
        s.acknowledged = true;
        return Change::Acknowledged;
    }
    // Acknowledging the earlier alarm of a Pending state leaves pending_since alone, so the wait
    // for the new one goes on.
    if (s.phase == Phase::Cleared || (s.phase == Phase::Pending && s.shown_cleared)) {
        s.phase = s.phase == Phase::Cleared ? Phase::Normal : Phase::Pending;
        s.shown_cleared = false;
        return Change::Acknowledged;
    }
    return Change::None;
}

bool shown(const AlarmState& s) {
    return s.phase == Phase::Firing || s.phase == Phase::Cleared || (s.phase == Phase::Pending && s.shown_cleared);
}

std::string_view phase_name(Phase p) {
    switch (p) {
        case Phase::NoValue: return "sans_valeur";
        case Phase::Normal: return "normal";
        case Phase::Pending: return "pending";
        case Phase::Firing: return "firing";
        case Phase::Cleared: return "cleared";
    }
    return "normal";
}

// Searches through phase_name so that both directions share one list of words; an unknown word
// gives NoValue.
Phase phase_named(std::string_view name) {
    for (Phase p : {Phase::NoValue, Phase::Normal, Phase::Pending, Phase::Firing, Phase::Cleared}) {
        if (phase_name(p) == name) return p;
    }
    return Phase::NoValue;
}

std::string_view change_name(Change c) {
    switch (c) {
        case Change::Fired: return "firing";
        case Change::Ended: return "cleared";
        case Change::Acknowledged: return "acknowledged";
        case Change::None: break;
    }
    return "";
}

}  // namespace nh3::alarms
