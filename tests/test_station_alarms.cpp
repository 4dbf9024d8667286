// The station's alarms end to end: readings over TCP fire and end an alarm, and each change
// arrives once on the console, in the journal, on a real broker (retained) and at a web hook on
// 127.0.0.1; a hook that is down gets every change later, in order; a station killed while an
// alarm fires still has it firing after its restart, does not fire it again, and takes the
// acknowledgement from the page to all four outputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/http_client.hpp"
#include "tests/support/http_receiver.hpp"
#include "tests/support/mqtt_broker.hpp"
#include "tests/support/station.hpp"

using namespace nh3::testsupport;
using json = nlohmann::json;

namespace {

const char* RULES = R"({"rules": [{"name": "R2 bas", "value": "r2_ohm", "below": 10000, "clear_above": 20000}]})";
const std::string TOPIC = "nh3/st1/B1/alarm/R2 bas";

// Sends reading number `ts` (1, 2, ...) and waits until it is in the live file, so that readings
// sent one after the other are rows in that order.
void send_reading(const Station& station, long ts, int r2) {
    int fd = connect_tcp(station.ports().tcp);
    send_all(fd, "{\"deviceId\":\"B1\",\"ts_ms\":" + std::to_string(ts) + ",\"r2_ohm\":" + std::to_string(r2) + "}\n");
    close_fd(fd);
    ASSERT_TRUE(wait_until([&] {
        std::error_code ec;
        if (!std::filesystem::exists(station.live_file("B1"), ec)) return false;
        const std::string text = read_file(station.live_file("B1"));
        return std::count(text.begin(), text.end(), '\n') == ts + 1;
    }));
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The journal's rows without their time.
std::vector<std::string> journal(const Station& station) {
    std::vector<std::string> out;
    std::string text = read_file(station.data_dir() / "alarms.csv");
    std::size_t at = text.find('\n');
    while (at != std::string::npos && at + 1 < text.size()) {
        const std::size_t end = text.find('\n', at + 1);
        const std::string line = text.substr(at + 1, end - at - 1);
        out.push_back(line.substr(line.find(',') + 1));
        at = end;
    }
    return out;
}

// What the hook received: each body's change and state.
std::vector<std::string> hook_changes(const HttpReceiver& hook) {
    std::vector<std::string> out;
    for (const std::string& body : hook.bodies()) {
        json j = json::parse(body, nullptr, false);
        out.push_back(j.is_object() ? j.value("change", "?") + "/" + j.value("state", "?") : "not JSON: " + body);
    }
    return out;
}

}  // namespace

TEST(StationAlarms, EachChangeReachesEveryOutputOnceAndSurvivesAKill) {
    Broker broker;
    HttpReceiver hook;
    Station station(Ports::pick(),
                    {{"MQTT_URL", broker.url()}, {"STATION_ID", "st1"}, {"ALARM_WEBHOOK_URL", hook.url()}}, true,
                    [](const std::filesystem::path& folder) {
                        std::filesystem::create_directories(folder / "data");
                        write_file(folder / "data" / "alarms.json", RULES);
                    });
    ASSERT_TRUE(station.wait_ready());
    Subscriber sub(broker.port(), "nh3/st1/+/alarm/#");
    ASSERT_TRUE(sub.wait_subscribed());

    send_reading(station, 1, 30000);
    send_reading(station, 2, 5000);
    ASSERT_TRUE(station.wait_for_out("[ALARME] B1 « R2 bas » déclenchée: 5000 Ω")) << station.out();
    ASSERT_TRUE(hook.wait_count(1));
    ASSERT_TRUE(sub.wait_count(1));
    json fired = json::parse(sub.messages().at(0).payload);
    EXPECT_EQ(sub.messages().at(0).topic, TOPIC);
    EXPECT_EQ(fired["state"], "firing");
    EXPECT_EQ(fired["value"], 5000);
    EXPECT_EQ(fired["acknowledged"], false);
    EXPECT_TRUE(fired.contains("since"));

    // Killed while firing, then started again: still firing, not fired again.
    station.kill_hard();
    station.restart();
    ASSERT_TRUE(station.wait_ready());
    send_reading(station, 3, 4000);
    ASSERT_TRUE(wait_until([&] {
        HttpReply r = call_handler(station.ports().dash, "alarms_state", json::object());
        return r.status == 200 && r.json()["outputs"]["alarms"].size() == 1;
    }));
    HttpReply ack = call_handler(station.ports().dash, "alarm_ack", {{"alarm.board", "B1"}, {"alarm.rule", "R2 bas"}});
    ASSERT_EQ(ack.status, 200) << ack.body;
    EXPECT_EQ(ack.json()["outputs"]["alarm_error"], "");
    ASSERT_TRUE(station.wait_for_out("[ALARME] B1 « R2 bas » acquittée")) << station.out();
    EXPECT_EQ(occurrences(station.out(), "déclenchée"), 0u) << station.out();
    ASSERT_TRUE(hook.wait_count(2));
    ASSERT_TRUE(wait_until([&] {
        auto m = sub.messages();
        return !m.empty() && json::parse(m.back().payload).value("acknowledged", false);
    }));

    // The hook down: the end and a new alarm wait, then arrive in order.
    hook.stop();
    send_reading(station, 4, 25000);
    ASSERT_TRUE(station.wait_for_out("[ALARME] B1 « R2 bas » terminée")) << station.out();
    send_reading(station, 5, 3000);
    ASSERT_TRUE(station.wait_for_out("[ALARME] B1 « R2 bas » déclenchée: 3000 Ω")) << station.out();
    ASSERT_TRUE(station.wait_for_out("[ALARME] web hook: échec")) << station.out();
    hook.start();
    ASSERT_TRUE(hook.wait_count(4, std::chrono::seconds(30)));
    EXPECT_EQ(hook_changes(hook),
              (std::vector<std::string>{"firing/firing", "acknowledged/firing", "cleared/normal", "firing/firing"}));
    EXPECT_EQ(journal(station), (std::vector<std::string>{"B1,R2 bas,firing,5000", "B1,R2 bas,acknowledged,4000",
                                                          "B1,R2 bas,cleared,25000", "B1,R2 bas,firing,3000"}));

    // The broker keeps the latest state for a subscriber that comes later.
    Subscriber late(broker.port(), TOPIC);
    ASSERT_TRUE(late.wait_count(1));
    EXPECT_TRUE(late.messages().at(0).retain);
    EXPECT_EQ(json::parse(late.messages().at(0).payload)["state"], "firing");
    EXPECT_EQ(json::parse(late.messages().at(0).payload)["value"], 3000);
}
