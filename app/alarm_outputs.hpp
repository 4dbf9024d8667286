#pragma once
// Where the station's alarm changes go besides the console and the journal: the broker (when
// forwarding is on) and the web hook (ALARM_WEBHOOK_URL).
namespace nh3::app {

// Throws std::runtime_error naming ALARM_WEBHOOK_URL when it is set and is no http(s) URL.
void start_alarm_outputs();

}  // namespace nh3::app
