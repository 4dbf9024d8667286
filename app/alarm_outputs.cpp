/*
 * Checks the web hook's address, then registers one alarm listener for each output that is
 * configured; with neither set it does nothing. The check comes first, so a refused address throws
 * before anything is started or registered.
 */
#include "app/alarm_outputs.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "alarms/alarm_message.hpp"
#include "alarms/station_alarms.hpp"
#include "alarms/webhook.hpp"
#include "core/settings.hpp"
#include "forward/retained_messages.hpp"

namespace nh3::app {

void start_alarm_outputs() {
    const char* raw = std::getenv("ALARM_WEBHOOK_URL");
    const std::string url = raw != nullptr ? raw : "";
    if (!url.empty() && url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
        throw std::runtime_error("ALARM_WEBHOOK_URL must be an http:// or https:// URL");
    }
    if (!url.empty()) {
        alarms::start_webhook(url);
        const std::string station = core::settings().MQTT ? core::settings().MQTT->station_id : "";
        // The listeners run after this function has returned, so they hold their own copies of the
        // strings. Without MQTT settings the station id sent is empty.
        alarms::add_alarm_listener(
            [station](const alarms::AlarmEvent& e) { alarms::post_webhook(alarms::hook_json(e, station)); });
    }
    if (const auto& mqtt = core::settings().MQTT) {
        const std::string prefix = mqtt->topic, station = mqtt->station_id;
        alarms::add_alarm_listener([prefix, station](const alarms::AlarmEvent& e) {
            forward::post_retained(forward::alarm_topic(prefix, station, e.board, e.rule), alarms::state_json(e));
        });
    }
}

}  // namespace nh3::app
