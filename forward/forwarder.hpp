#pragma once
// Forwarding to an MQTT broker: its own thread follows the live files and publishes each new row,
// QoS 1, in the order of its file; a cursor per live file moves only when the broker has
// acknowledged, so a broker that is away or a station that is killed loses nothing. The intake
// never waits on it.
#include <chrono>

#include "core/mqtt_settings.hpp"

namespace nh3::forward {

struct Options {
    std::chrono::seconds lag_period{3600};  // how often a lagging forwarder says how many rows wait
};

// Prepares the state folder (the starting cursors, the first time), then starts the thread, and
// hooks stop_forwarding into the station's orderly stop. Call once, before the intake starts, so
// that MQTT_FROM=now counts from this moment.
void start_forwarding(const core::MqttSettings& settings, Options options = {});

// Ends the thread: says "offline", disconnects and saves the cursors. Does nothing when not started.
void stop_forwarding();

}  // namespace nh3::forward
