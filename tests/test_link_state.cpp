// Link status and broker line at the bounds of the age table, with the clock set by the test.
#include <gtest/gtest.h>

#include <chrono>

#include "core/clock.hpp"
#include "core/link_state.hpp"

using namespace nh3;

namespace {

using namespace std::chrono;
using core::TimePoint;

// A settable clock: the test moves `current` and the station reads it.
struct FakeClock {
    // Declared before guard, so it is set before the clock can be read through the lambda and
    // outlives the override.
    TimePoint current = TimePoint(seconds(1'700'000'000));
    core::ClockOverride guard{[this] { return current; }};
};

// The link state is shared by the whole process, so it is reset before and after each case. The
// clock member is built before SetUp and destroyed after TearDown, so both resets run under the
// fake clock.
class LinkState : public ::testing::Test {
protected:
    void SetUp() override { core::reset_link_state(); }
    void TearDown() override { core::reset_link_state(); }
    FakeClock clock;
};

TEST_F(LinkState, NoReadingYetIsOfflineWithoutSeconds) {
    EXPECT_FALSE(core::_age_last_nh3().has_value());
    auto [emoji, label] = core::_global_status_for_card();
    EXPECT_EQ(emoji, "\U0001F534");
    EXPECT_EQ(label, "offline");
}

TEST_F(LinkState, StatusAtEveryBoundOfTheAgeTable) {
    struct Case {
        milliseconds age;
        const char* emoji;
        const char* label;
    };
    // Both sides of each bound: 15 whole seconds is still live and 16 is late, 30 is late and 31
    // is offline. 30,999 ms counts as 30 s, so it stays late.
    const Case cases[] = {
        {0ms, "\U0001F7E2", "live"},
        {15000ms, "\U0001F7E2", "live"},
        {15900ms, "\U0001F7E2", "live"},  // whole seconds, cut toward zero
        {16000ms, "\U0001F7E0", "late 16s"},
        {30000ms, "\U0001F7E0", "late 30s"},
        {30999ms, "\U0001F7E0", "late 30s"},
        {31000ms, "\U0001F534", "offline 31s"},
        {3600000ms, "\U0001F534", "offline 3600s"},
    };
    for (const auto& c : cases) {
        // The clock runs on from case to case; each new mark replaces the last one, so only c.age
        // counts.
        TimePoint reading = clock.current;
        core::_mark_last_nh3();
        clock.current = reading + c.age;
        auto [emoji, label] = core::_global_status_for_card();
        EXPECT_EQ(emoji, c.emoji) << c.age.count() << " ms";
        EXPECT_EQ(label, c.label) << c.age.count() << " ms";
    }
}

TEST_F(LinkState, ClockSetBackCountsZeroOnCardsButNegativeOnBrokerLine) {
    // Two separate marks: the broker line reads the network one, the card the NH3 one.
    core::_mark_net_activity();
    core::_mark_last_nh3();
    clock.current -= seconds(42);
    EXPECT_EQ(core::_age_last_nh3(), 0);
    EXPECT_EQ(core::_global_status_for_card().second, "live");
    EXPECT_EQ(core::_get_broker_status(), "Broker: WS=0 clients, TCP=0 clients, derni\u00e8re donn\u00e9e il y a -42s");
}

TEST_F(LinkState, BrokerLineCountsClientsAndFreshness) {
    EXPECT_EQ(core::_get_broker_status(), "Broker: WS=0 clients, TCP=0 clients, aucune donn\u00e9e r\u00e9seau");
    core::_mark_net_activity();
    // 7,900 ms shows as 7 s, cut and not rounded.
    clock.current += milliseconds(7900);
    core::add_tcp_client("127.0.0.1:5000");
    core::add_tcp_client("127.0.0.1:5001");
    core::add_tcp_client("127.0.0.1:5001");  // a set: adding twice changes nothing
    core::add_ws_client("('127.0.0.1', 6000)");
    EXPECT_EQ(core::_get_broker_status(), "Broker: WS=1 clients, TCP=2 clients, derni\u00e8re donn\u00e9e il y a 7s");
    core::remove_tcp_client("127.0.0.1:5000");
    core::remove_tcp_client("127.0.0.1:9999");  // absent: no error
    core::remove_ws_client("('127.0.0.1', 6000)");
    // Adding and removing clients leaves the freshness at 7 s: only network activity restarts it.
    EXPECT_EQ(core::_get_broker_status(), "Broker: WS=0 clients, TCP=1 clients, derni\u00e8re donn\u00e9e il y a 7s");
}

}  // namespace
