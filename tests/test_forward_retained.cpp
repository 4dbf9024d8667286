// The retained messages forwarding carries for other jobs (the alarms' states): every change goes
// once and in order, even when a topic changes again before the forwarder sends; a change the
// forwarder cannot take now waits, with those after it; a new connection sends each topic's latest.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "forward/retained_messages.hpp"

using namespace nh3::forward;

namespace {

using Sent = std::vector<std::pair<std::string, std::string>>;

// What one call hands over; `room`: how many it takes before refusing.
Sent send(bool all, std::size_t room = 1000) {
    Sent sent;
    send_retained(
        [&](const std::string& topic, const std::string& payload) {
            if (sent.size() >= room) return false;
            sent.emplace_back(topic, payload);
            return true;
        },
        all);
    return sent;
}

}  // namespace

TEST(ForwardRetained, EveryChangeOnceInOrderAndTheLatestAfterANewConnection) {
    send(true);  // whatever an earlier case left

    // Fired then ended before the forwarder's turn: both go, in order, once.
    post_retained("a/alarm/R", "firing");
    post_retained("b/alarm/R", "firing");
    post_retained("a/alarm/R", "cleared");
    EXPECT_EQ(send(false), (Sent{{"a/alarm/R", "firing"}, {"b/alarm/R", "firing"}, {"a/alarm/R", "cleared"}}));
    EXPECT_EQ(send(false), Sent{});

    // No room now: what is refused waits, with what came after it.
    post_retained("a/alarm/R", "firing");
    post_retained("b/alarm/R", "cleared");
    EXPECT_EQ(send(false, 0), Sent{});
    EXPECT_EQ(send(false, 1), (Sent{{"a/alarm/R", "firing"}}));
    EXPECT_EQ(send(false), (Sent{{"b/alarm/R", "cleared"}}));

    // A new connection: the latest of each topic with nothing waiting, then what waits, in order.
    post_retained("b/alarm/R", "firing");
    EXPECT_EQ(send(true), (Sent{{"a/alarm/R", "firing"}, {"b/alarm/R", "firing"}}));
    EXPECT_EQ(send(true), (Sent{{"a/alarm/R", "firing"}, {"b/alarm/R", "firing"}}));
}
