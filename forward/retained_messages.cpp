#include "forward/retained_messages.hpp"

#include <map>
#include <mutex>
#include <set>

#include "forward/topic.hpp"

namespace nh3::forward {

namespace {

std::mutex LOCK;
std::map<std::string, std::string> LATEST;
std::set<std::string> DUE;  // topics posted since they were last sent
std::function<void()> WAKE;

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
    std::function<void()> wake;
    {
        std::lock_guard lock(LOCK);
        DUE.insert(topic);
        LATEST[std::move(topic)] = std::move(payload);
        wake = WAKE;
    }
    if (wake) wake();
}

void wake_on_retained(std::function<void()> wake) {
    std::lock_guard lock(LOCK);
    WAKE = std::move(wake);
}

void send_retained(const std::function<bool(const std::string& topic, const std::string& payload)>& publish, bool all) {
    std::lock_guard lock(LOCK);
    if (all) {
        for (const auto& [topic, _] : LATEST) DUE.insert(topic);
    }
    while (!DUE.empty()) {
        const std::string& topic = *DUE.begin();
        if (!publish(topic, LATEST[topic])) return;  // stays due for the next connection
        DUE.erase(DUE.begin());
    }
}

}  // namespace nh3::forward
