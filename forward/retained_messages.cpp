#include "forward/retained_messages.hpp"

#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

#include "forward/topic.hpp"

namespace nh3::forward {

namespace {

// More changes than this waiting (a broker away for long): the oldest are let go; each topic's
// latest still goes after the next connection.
constexpr std::size_t MAX_WAITING = 10'000;

std::mutex LOCK;
std::map<std::string, std::string> LATEST;                // each topic's latest payload
std::deque<std::pair<std::string, std::string>> WAITING;  // every change not sent yet, in order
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
        LATEST[topic] = payload;
        WAITING.emplace_back(std::move(topic), std::move(payload));
        if (WAITING.size() > MAX_WAITING) WAITING.pop_front();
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
        // A new connection: the latest of the topics with no change waiting first (the broker may
        // have lost them), then the changes waiting, each once and in order.
        std::set<std::string_view> waiting;
        for (const auto& [topic, _] : WAITING) waiting.insert(topic);
        std::deque<std::pair<std::string, std::string>> again;
        for (const auto& [topic, payload] : LATEST) {
            if (waiting.count(topic) == 0) again.emplace_back(topic, payload);
        }
        WAITING.insert(WAITING.begin(), std::make_move_iterator(again.begin()), std::make_move_iterator(again.end()));
    }
    while (!WAITING.empty()) {
        if (!publish(WAITING.front().first, WAITING.front().second)) return;  // waits for the next connection
        WAITING.pop_front();
    }
}

}  // namespace nh3::forward
