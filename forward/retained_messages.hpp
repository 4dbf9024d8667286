#pragma once
// Retained messages of other station jobs (the alarms' states) sent, QoS 1, on the forwarder's
// connection: every change once and in order, as soon as the forwarder is connected, ahead of the
// rows; each topic's latest again after every new connection, so the broker always ends with each
// topic's final state.
#include <functional>
#include <string>
#include <string_view>

namespace nh3::forward {

// "{prefix}/{station}/{device}/alarm/{rule}", the device id and the rule each one level.
std::string alarm_topic(std::string_view prefix, std::string_view station_id, std::string_view device_id,
                        std::string_view rule);

// Any thread: the latest payload of `topic`. Wakes the forwarder if it waits for rows.
void post_retained(std::string topic, std::string payload);

// The forwarder: how to wake it when a message is posted (empty: nobody to wake).
void wake_on_retained(std::function<void()> wake);

// The forwarder's thread, while connected: hands what was posted since the last call, in order
// (`all`, after a new connection: also the latest of every other topic) to `publish`; a change
// that `publish` refuses stays waiting, with those after it.
void send_retained(const std::function<bool(const std::string& topic, const std::string& payload)>& publish, bool all);

}  // namespace nh3::forward
