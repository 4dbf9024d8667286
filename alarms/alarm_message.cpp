/*
 * Turns an alarm change into JSON text: state_object builds the keys both messages share,
 * state_json writes just those, and hook_json adds to them what identifies the rule, the board and
 * the change.
 */
#include "alarms/alarm_message.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "access/csv_text.hpp"

namespace nh3::alarms {

namespace {

using nlohmann::json;

json state_object(const AlarmEvent& e) {
    json o = json::object();
    o["state"] = phase_name(e.state.phase);
    o["value"] = std::isfinite(e.state.value) ? json(e.state.value) : json(nullptr);
    o["since"] = time_text(e.state.since);
    // An alarm that ended back to normal had been acknowledged.
    o["acknowledged"] = e.state.acknowledged || e.state.phase == Phase::Normal;
    return o;
}

}  // namespace

std::string state_json(const AlarmEvent& e) {
    // Bytes that are not valid UTF-8 are replaced, since with the default handler dump would throw
    // on them.
    return state_object(e).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string hook_json(const AlarmEvent& e, std::string_view station_id) {
    json o = state_object(e);
    o["station"] = station_id;
    o["deviceId"] = e.board;
    o["rule"] = e.rule;
    o["change"] = change_name(e.change);
    o["unit"] = e.unit;
    o["t_pc"] = time_text(e.at);
    return o.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace nh3::alarms
