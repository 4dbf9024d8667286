#include "forward/retained_messages.hpp"

#include <mosquitto.h>

#include <map>
#include <mutex>
#include <set>

#include "forward/topic.hpp"

namespace nh3::forward {

namespace {

std::mutex LOCK;
std::map<std::string, std::string> LATEST;
std::set<std::string> DUE;  // topics posted since they were last sent

}  // namespace

std::string alarm_topic(std::string_view prefix, std::string_view station_id, std::string_view device_id,
                        std::string_view rule) {
    std::string topic(prefix);
    topic += '/';
    topic += station_id;
    topic += '/';
    topic += escape_topic_level(device_id);
    topic += "/alarm/";
    topic += escape_topic_level(rule);
    return topic;
}

void post_retained(std::string topic, std::string payload) {
    std::lock_guard lock(LOCK);
    DUE.insert(topic);
    LATEST[std::move(topic)] = std::move(payload);
}

bool send_retained(mosquitto* connection, bool all) {
    std::lock_guard lock(LOCK);
    if (all) {
        for (const auto& [topic, _] : LATEST) DUE.insert(topic);
    }
    while (!DUE.empty()) {
        const std::string& topic = *DUE.begin();
        const std::string& payload = LATEST[topic];
        const int rc = mosquitto_publish(connection, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                         payload.data(), 1, true);
        if (rc != MOSQ_ERR_SUCCESS) return false;  // stays due for the next connection
        DUE.erase(DUE.begin());
    }
    return true;
}

}  // namespace nh3::forward
