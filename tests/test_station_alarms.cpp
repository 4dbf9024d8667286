// The station's alarms end to end, with the real station, the simulator, a real broker and a web
// hook receiver on 127.0.0.1:
// - the simulator's ammonia peak fires and ends "NH3 haut", its silence fires "Silence" and its
//   next run ends it: each change arrives once on the console, in the journal, on the broker
//   (retained) and at the hook, in order;
// - the hook's receiver down for 30 s then up again: every change made meanwhile arrives, in
//   order, and the failures are logged once, not per try;
// - a station killed while an alarm fires still has it firing after its restart, does not fire
//   it again, and takes the acknowledgement from the page to all four outputs.
// Most of each case is the station's own time passing (a peak, a silence, a receiver down), so
// the cases run side by side, each with its own station, broker and receiver.
#include <gtest/gtest.h>
#include <mosquitto.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/programs.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/http_receiver.hpp"
#include "tests/support/mqtt_broker.hpp"
#include "tests/support/process.hpp"
#include "tests/support/station.hpp"

using namespace nh3::testsupport;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

// The README's example calibration, which the simulator's event board answers to.
const char* CALIBRATION =
    R"({"boards": {"SIM_01": {"points": [{"r2_ohm": 30000, "ppm": 0}, {"r2_ohm": 12000, "ppm": 25},
    {"r2_ohm": 5000, "ppm": 100}], "t_c": 20, "rh_pct": 50, "k_t": 0.0, "k_rh": 0.0}}})";

const char* R2_RULE = R"({"rules": [{"name": "R2 bas", "value": "r2_ohm", "below": 10000, "clear_above": 20000}]})";

// A station with these rules (and files) in its data folder from its first start.
Station station_with(std::map<std::string, std::string> env, std::map<std::string, std::string> files) {
    return Station(Ports::pick(), std::move(env), true, [files](const std::filesystem::path& folder) {
        std::filesystem::create_directories(folder / "data");
        for (const auto& [name, text] : files) write_file(folder / "data" / name, text);
    });
}

// Sends reading number `ts` (1, 2, ...) of board B1 and waits until it is in the live file, so
// that readings sent one after the other are rows in that order.
::testing::AssertionResult send_reading(const Station& station, long ts, int r2) {
    int fd = connect_tcp(station.ports().tcp);
    send_all(fd, "{\"deviceId\":\"B1\",\"ts_ms\":" + std::to_string(ts) + ",\"r2_ohm\":" + std::to_string(r2) + "}\n");
    close_fd(fd);
    const bool in = wait_until([&] {
        std::error_code ec;
        if (!std::filesystem::exists(station.live_file("B1"), ec)) return false;
        const std::string text = read_file(station.live_file("B1"));
        return std::count(text.begin(), text.end(), '\n') == ts + 1;
    });
    if (in) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "reading " << ts << " never reached the live file";
}

// The simulator against the station, to its end.
ProgramRun run_sim(const Station& station, std::vector<std::string> args) {
    std::vector<std::string> argv = {NH3_SIM_BIN, "--station", "127.0.0.1", "--disc-port",
                                     std::to_string(station.ports().disc)};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, 120s);
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The console's alarm changes, in order: "<board> « <rule> » <what>" without a fired value.
std::vector<std::string> console_changes(const std::string& out) {
    std::vector<std::string> changes;
    const std::string tag = "[ALARME] ";
    constexpr std::string_view fired = " déclenchée:";
    for (std::size_t at = out.find(tag); at != std::string::npos; at = out.find(tag, at + 1)) {
        std::string line = out.substr(at + tag.size(), out.find('\n', at) - at - tag.size());
        if (line.find(" » ") == std::string::npos) continue;  // the hook's own lines
        if (auto at_fired = line.find(fired); at_fired != std::string::npos) line.resize(at_fired + fired.size());
        changes.push_back(line);
    }
    return changes;
}

// The journal's rows as "board,rule,state" (without their time and value).
std::vector<std::string> journal_changes(const Station& station) {
    std::vector<std::string> out;
    const std::string text = read_file(station.data_dir() / "alarms.csv");
    std::size_t at = text.find('\n');
    while (at != std::string::npos && at + 1 < text.size()) {
        const std::size_t end = text.find('\n', at + 1);
        std::string line = text.substr(at + 1, end - at - 1);
        line = line.substr(line.find(',') + 1);
        out.push_back(line.substr(0, line.rfind(',')));
        at = end;
    }
    return out;
}

// What the hook received: each body's board, rule, change and state.
std::vector<std::string> hook_changes(const HttpReceiver& hook) {
    std::vector<std::string> out;
    for (const std::string& body : hook.bodies()) {
        json j = json::parse(body, nullptr, false);
        out.push_back(j.is_object() ? j.value("deviceId", "?") + "," + j.value("rule", "?") + "," +
                                          j.value("change", "?") + "/" + j.value("state", "?")
                                    : "not JSON: " + body);
    }
    return out;
}

// What the broker delivered: each message's topic and state.
std::vector<std::string> broker_changes(const Subscriber& sub) {
    std::vector<std::string> out;
    for (const Message& m : sub.messages()) {
        json j = json::parse(m.payload, nullptr, false);
        out.push_back(m.topic + " " + (j.is_object() ? j.value("state", "?") : "not JSON: " + m.payload) +
                      (j.is_object() && j.value("acknowledged", false) ? " acknowledged" : ""));
    }
    return out;
}

void peak_and_silence_reach_every_output_once() {
    Broker broker;
    HttpReceiver hook;
    const char* rules = R"({"rules": [{"name": "NH3 haut", "value": "nh3_ppm", "above": 25, "clear_below": 20,
        "for_s": 1}, {"name": "Silence", "silent_for_s": 5}]})";
    Station station =
        station_with({{"MQTT_URL", broker.url()}, {"STATION_ID", "st1"}, {"ALARM_WEBHOOK_URL", hook.url()}},
                     {{"alarms.json", rules}, {"calibration.json", CALIBRATION}});
    ASSERT_TRUE(station.wait_ready()) << station.err();
    Subscriber sub(broker.port(), "nh3/st1/+/alarm/#");
    ASSERT_TRUE(sub.wait_subscribed());

    // The peak in 22 s, from t=3 s: above 25 ppm at 4 s, 50 ppm from 5 to 9 s, under 20 ppm at
    // about 19 s. Then the board stops at 30 s.
    ProgramRun peak = run_sim(station, {"--event-length", "22", "--rate", "5", "--duration", "30", "--seed", "7"});
    ASSERT_EQ(peak.status, 0) << peak.out << peak.err;
    ASSERT_TRUE(station.wait_for_out("[ALARME] SIM_01 « NH3 haut » terminée", 10s)) << station.out();
    ASSERT_TRUE(station.wait_for_out("[ALARME] SIM_01 « Silence » déclenchée: ", 15s)) << station.out();
    // It sends again: the silence ends.
    ProgramRun again = run_sim(station, {"--rate", "5", "--duration", "2", "--seed", "8"});
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    ASSERT_TRUE(station.wait_for_out("[ALARME] SIM_01 « Silence » terminée", 10s)) << station.out();

    const std::vector<std::string> console = {"SIM_01 « NH3 haut » déclenchée:", "SIM_01 « NH3 haut » terminée",
                                              "SIM_01 « Silence » déclenchée:", "SIM_01 « Silence » terminée"};
    const std::vector<std::string> journal = {"SIM_01,NH3 haut,firing", "SIM_01,NH3 haut,cleared",
                                              "SIM_01,Silence,firing", "SIM_01,Silence,cleared"};
    const std::vector<std::string> hooked = {"SIM_01,NH3 haut,firing/firing", "SIM_01,NH3 haut,cleared/cleared",
                                             "SIM_01,Silence,firing/firing", "SIM_01,Silence,cleared/cleared"};
    const std::vector<std::string> published = {
        "nh3/st1/SIM_01/alarm/NH3 haut firing", "nh3/st1/SIM_01/alarm/NH3 haut cleared",
        "nh3/st1/SIM_01/alarm/Silence firing", "nh3/st1/SIM_01/alarm/Silence cleared"};
    ASSERT_TRUE(hook.wait_count(4));
    ASSERT_TRUE(sub.wait_count(4));
    EXPECT_EQ(console_changes(station.out()), console) << station.out();
    EXPECT_EQ(journal_changes(station), journal);
    EXPECT_EQ(hook_changes(hook), hooked);
    EXPECT_EQ(broker_changes(sub), published);

    // The fired value is the ppm of the peak's rise, as the console, the journal and the hook say.
    const json fired = json::parse(hook.bodies().at(0));
    EXPECT_GE(fired["value"].get<double>(), 25.0);
    EXPECT_LE(fired["value"].get<double>(), 50.5);
    EXPECT_EQ(fired["unit"], "ppm");
    EXPECT_EQ(fired["station"], "st1");
    // Retained: a subscriber that comes later gets each alarm's final state.
    Subscriber late(broker.port(), "nh3/st1/SIM_01/alarm/#");
    ASSERT_TRUE(late.wait_count(2));
    for (const Message& m : late.messages()) {
        EXPECT_TRUE(m.retain) << m.topic;
        EXPECT_EQ(json::parse(m.payload)["state"], "cleared") << m.topic;
    }
}

void hook_down_for_30_s_gets_every_change_in_order() {
    HttpReceiver hook;
    Station station = station_with({{"ALARM_WEBHOOK_URL", hook.url()}}, {{"alarms.json", R2_RULE}});
    ASSERT_TRUE(station.wait_ready()) << station.err();
    const auto down_at = std::chrono::steady_clock::now();
    hook.stop();

    // Fired, acknowledged, ended, fired again: four changes while nobody answers.
    ASSERT_TRUE(send_reading(station, 1, 30000));
    ASSERT_TRUE(send_reading(station, 2, 5000));
    ASSERT_TRUE(station.wait_for_out("[ALARME] B1 « R2 bas » déclenchée: 5000 Ω")) << station.out();
    HttpReply ack = call_handler(station.ports().dash, "alarm_ack", {{"alarm.board", "B1"}, {"alarm.rule", "R2 bas"}});
    ASSERT_EQ(ack.status, 200) << ack.body;
    ASSERT_TRUE(send_reading(station, 3, 25000));
    ASSERT_TRUE(station.wait_for_out("[ALARME] B1 « R2 bas » terminée")) << station.out();
    ASSERT_TRUE(send_reading(station, 4, 3000));
    ASSERT_TRUE(station.wait_for_out("[ALARME] B1 « R2 bas » déclenchée: 3000 Ω")) << station.out();
    ASSERT_TRUE(station.wait_for_out("[ALARME] web hook: échec")) << station.out();

    // The receiver stays down 30 s in all, while the station tries again and again.
    std::this_thread::sleep_until(down_at + 30s);
    EXPECT_TRUE(hook.bodies().empty());
    hook.start();
    // The pause between tries doubles from half a second: the try after 30 s comes within 33 s.
    ASSERT_TRUE(hook.wait_count(4, 60s)) << station.out();
    EXPECT_EQ(hook_changes(hook), (std::vector<std::string>{"B1,R2 bas,firing/firing", "B1,R2 bas,acknowledged/firing",
                                                            "B1,R2 bas,cleared/normal", "B1,R2 bas,firing/firing"}));
    ASSERT_TRUE(station.wait_for_out("[ALARME] web hook: le destinataire répond de nouveau")) << station.out();
    // Logged once a minute, not per try: one line for the whole outage.
    EXPECT_EQ(occurrences(station.out(), "web hook: échec"), 1u) << station.out();
}

void killed_while_firing_keeps_firing_and_takes_the_acknowledgement() {
    Broker broker;
    HttpReceiver hook;
    Station station =
        station_with({{"MQTT_URL", broker.url()}, {"STATION_ID", "st1"}, {"ALARM_WEBHOOK_URL", hook.url()}},
                     {{"alarms.json", R2_RULE}});
    ASSERT_TRUE(station.wait_ready()) << station.err();
    const std::string topic = "nh3/st1/B1/alarm/R2 bas";
    Subscriber sub(broker.port(), "nh3/st1/+/alarm/#");
    ASSERT_TRUE(sub.wait_subscribed());

    ASSERT_TRUE(send_reading(station, 1, 30000));
    ASSERT_TRUE(send_reading(station, 2, 5000));
    ASSERT_TRUE(station.wait_for_out("[ALARME] B1 « R2 bas » déclenchée: 5000 Ω")) << station.out();
    ASSERT_TRUE(hook.wait_count(1));
    ASSERT_TRUE(sub.wait_count(1));
    const json fired = json::parse(sub.messages().at(0).payload);
    EXPECT_EQ(sub.messages().at(0).topic, topic);
    EXPECT_EQ(fired["state"], "firing");
    EXPECT_EQ(fired["value"], 5000);
    EXPECT_EQ(fired["acknowledged"], false);
    EXPECT_TRUE(fired.contains("since"));

    // Killed while firing, then started again: still firing, not fired again by a reading that
    // still holds the condition.
    station.kill_hard();
    station.restart();
    ASSERT_TRUE(station.wait_ready()) << station.err();
    ASSERT_TRUE(send_reading(station, 3, 4000));
    ASSERT_TRUE(wait_until([&] {
        HttpReply r = call_handler(station.ports().dash, "alarms_state", json::object());
        return r.status == 200 && r.json()["outputs"]["alarms"].size() == 1 &&
               r.json()["outputs"]["alarms"][0].value("state", "") == "firing";
    }));
    HttpReply ack = call_handler(station.ports().dash, "alarm_ack", {{"alarm.board", "B1"}, {"alarm.rule", "R2 bas"}});
    ASSERT_EQ(ack.status, 200) << ack.body;
    EXPECT_EQ(ack.json()["outputs"]["alarm_error"], "");
    ASSERT_TRUE(station.wait_for_out("[ALARME] B1 « R2 bas » acquittée")) << station.out();
    EXPECT_EQ(occurrences(station.out(), "déclenchée"), 0u) << station.out();
    ASSERT_TRUE(hook.wait_count(2));
    EXPECT_EQ(hook_changes(hook),
              (std::vector<std::string>{"B1,R2 bas,firing/firing", "B1,R2 bas,acknowledged/firing"}));
    EXPECT_EQ(journal_changes(station), (std::vector<std::string>{"B1,R2 bas,firing", "B1,R2 bas,acknowledged"}));
    // The broker: the acknowledged state is the last word (the restarted station first sends
    // the latest state again, as after every new connection).
    ASSERT_TRUE(wait_until([&] {
        auto m = sub.messages();
        return !m.empty() && broker_changes(sub).back() == topic + " firing acknowledged";
    }));
    Subscriber late(broker.port(), topic);
    ASSERT_TRUE(late.wait_count(1));
    EXPECT_TRUE(late.messages().at(0).retain);
    EXPECT_EQ(broker_changes(late), (std::vector<std::string>{topic + " firing acknowledged"}));
}

}  // namespace

TEST(StationAlarms, EndToEndOnEveryOutput) {
    mosquitto_lib_init();  // once, before the cases' subscribers start side by side
    struct Case {
        const char* name;
        std::function<void()> run;
    };
    const Case cases[] = {
        {"peak and silence reach every output once", peak_and_silence_reach_every_output_once},
        {"hook down for 30 s gets every change in order", hook_down_for_30_s_gets_every_change_in_order},
        {"killed while firing keeps firing and takes the acknowledgement",
         killed_while_firing_keeps_firing_and_takes_the_acknowledgement},
    };
    std::vector<std::thread> runs;
    for (const Case& c : cases) {
        runs.emplace_back([&c] {
            SCOPED_TRACE(c.name);
            c.run();
        });
    }
    for (std::thread& t : runs) t.join();
    mosquitto_lib_cleanup();
}
