// Forwarding against a real broker (Debian's mosquitto, started by the test on 127.0.0.1) and the
// real station: what arrives, and that nothing is lost when the broker or the station goes away.
#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/mqtt_broker.hpp"
#include "tests/support/process.hpp"
#include "tests/support/station.hpp"

using namespace nh3;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;
using namespace nh3::testsupport;
using json = nlohmann::ordered_json;  // keys in the order they came

// Some tests spell this id out in topics such as "nh3/st1/status" and in the client id
// "nh3-station-st1", so a change here has to be made there too.
const std::string STATION = "st1";

// The two assignments come after the caller's entries and replace them, so a test cannot pass its
// own MQTT_URL or STATION_ID through extra. The TLS test needs another URL and builds its map by
// hand.
std::map<std::string, std::string> forwarding_env(const Broker& broker, std::map<std::string, std::string> extra = {}) {
    extra["MQTT_URL"] = broker.url();
    extra["STATION_ID"] = STATION;
    return extra;
}

// The text of more is pasted before the closing brace, so it must be empty or start with a comma:
// ",\"soc\":87" gives {"deviceId":"A","ts_ms":1000,"soc":87}. Building the line by hand also lets
// a test send NaN and Infinity, which a JSON writer would not produce. The id is not escaped.
std::string reading(const std::string& id, long ts, const std::string& more = "") {
    return "{\"deviceId\":\"" + id + "\",\"ts_ms\":" + std::to_string(ts) + more + "}\n";
}

// The whole batch goes over one connection. A return means only that the bytes were handed to the
// socket, so callers then wait for rows in the live file or for messages at the subscriber.
void send_lines(int tcp_port, const std::string& lines) {
    int fd = connect_tcp(tcp_port);
    send_all(fd, lines);
    close_fd(fd);
}

// Data rows of a live file, each split at its commas (the rows of these tests hold no quotes).
std::vector<std::vector<std::string>> live_rows(const fs::path& file) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(read_file(file));
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::size_t start = 0;
        // The piece after the last comma is pushed before the loop ends, so empty fields survive,
        // even at the end of a row: "a,,b" gives three fields and "a," gives two. A full row has
        // ten commas and eleven fields.
        while (true) {
            auto comma = line.find(',', start);
            fields.push_back(line.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        rows.push_back(fields);
    }
    return rows;
}

// Zero while the file does not exist, so a test can poll this before the station has written the
// board's first row.
std::size_t live_row_count(const fs::path& file) {
    std::error_code ec;
    return fs::exists(file, ec) ? live_rows(file).size() : 0;
}

// The level must already be in its topic form. For plain ids that is the id itself; an id holding
// '+', '#' or '%' has to be given escaped.
std::string reading_topic(const std::string& level) { return "nh3/" + STATION + "/" + level + "/reading"; }

// Keeps the order of the subscriber's messages and keeps repeats. A payload that is not valid JSON
// throws and so fails the test.
std::vector<json> payloads_on(const Subscriber& sub, const std::string& topic) {
    std::vector<json> out;
    for (const auto& m : sub.messages()) {
        if (m.topic == topic) out.push_back(json::parse(m.payload));
    }
    return out;
}

// Counts the readings of all boards, repeats included; the status topic ends differently and is
// left out.
std::size_t readings_received(const Subscriber& sub) {
    std::size_t n = 0;
    for (const auto& m : sub.messages()) n += m.topic.ends_with("/reading");
    return n;
}

// The ts_ms values of a board's messages, first arrivals only, in the order they came.
std::vector<long long> first_arrivals(const Subscriber& sub, const std::string& id) {
    // Delivery is at least once, so a reading may come again after a reconnection. The set lets a
    // timestamp through only the first time: arrivals 0, 1, 1, 2, 0 give 0, 1, 2. Tests therefore
    // give each reading of a board its own ts_ms.
    std::vector<long long> order;
    std::set<long long> seen;
    for (const auto& p : payloads_on(sub, reading_topic(id))) {
        long long ts = p.at("ts_ms").get<long long>();
        if (seen.insert(ts).second) order.push_back(ts);
    }
    return order;
}

// The order is that of the live file's header, and expect_payload_matches_row relies on the
// positions: 0, 9 and 10 are text, 1 to 8 are numbers.
const char* const COLUMNS[] = {"t_pc",  "ts_ms", "freq_hz", "r2_ohm",   "t_c", "rh_pct",
                               "p_hpa", "vbat",  "soc",     "deviceId", "src"};

// The ammonia keys after the row's own; null for these boards, which have no calibration.
const char* const AMMONIA_KEYS[] = {"nh3_ppm", "nh3_15min_ppm", "nh3_15min_complete", "nh3_8h_ppm", "nh3_8h_complete"};

// A payload holds exactly the values of its live-file row, typed, then the ammonia keys.
void expect_payload_matches_row(const json& p, const std::vector<std::string>& row) {
    // A failed ASSERT leaves only this function, not the test, so the caller's loop goes on to the
    // next row.
    ASSERT_EQ(row.size(), 11u);
    ASSERT_TRUE(p.is_object());
    // Eleven columns and five ammonia keys. With the checks of each name below, the exact size
    // leaves no room for an extra key.
    ASSERT_EQ(p.size(), 16u) << p.dump();
    for (const char* k : AMMONIA_KEYS) EXPECT_TRUE(p.contains(k) && p.at(k).is_null()) << k << " in " << p.dump();
    // The ordered JSON type iterates in the order the keys were written, so walking it beside the
    // row checks the order of the columns as well as their values.
    auto key = p.begin();
    for (std::size_t i = 0; i < 11; ++i, ++key) {
        const std::string& field = row[i];
        ASSERT_EQ(key.key(), COLUMNS[i]) << "columns in the header's order: " << p.dump();
        const json& v = key.value();
        // Text columns must stay strings even when they look like numbers: a board called "50" has
        // to arrive as "50", not as 50.
        if (i == 0 || i >= 9) {
            EXPECT_EQ(v, json(field)) << COLUMNS[i] << " in " << p.dump();
        } else if (field.empty() || field == "None" || field == "nan" || field == "inf" || field == "-inf") {
            // Missing values and those JSON has no number for become null. This branch has to come
            // before the integer one: "nan" and "inf" hold neither '.' nor 'e' and would reach
            // std::stoll, which throws on them.
            EXPECT_TRUE(v.is_null()) << COLUMNS[i] << "=" << field << " in " << p.dump();
        } else if (field.find_first_of(".e") == std::string::npos) {
            // The way the number is written in the file decides its type: "87" must arrive as an
            // integer, "87.0" and "1e+300" as floating point.
            ASSERT_TRUE(v.is_number_integer()) << COLUMNS[i] << "=" << field << " in " << p.dump();
            EXPECT_EQ(v.get<long long>(), std::stoll(field));
        } else {
            ASSERT_TRUE(v.is_number_float()) << COLUMNS[i] << "=" << field << " in " << p.dump();
            // Exact equality is meant: both texts must read back as the same double, so a payload
            // with fewer digits than the row fails.
            EXPECT_EQ(v.get<double>(), std::stod(field));
        }
    }
}

// A broker, a subscriber to everything under nh3/, and a station forwarding to the broker.
struct Fleet {
    // The subscriber logs in with the broker's own credentials, whatever the station is given, so
    // a test can hand the station wrong ones and still watch the topics. A subscriber id is needed
    // only when its session must outlive a broker restart.
    explicit Fleet(BrokerOptions options = {}, std::map<std::string, std::string> env = {},
                   std::string subscriber_id = {})
        : broker(options),
          sub(broker.port(), "nh3/#", subscriber_id, options.username, options.password),
          station(Ports::pick(), forwarding_env(broker, std::move(env))) {}
    bool connected(std::chrono::milliseconds timeout = 10s) const {
        return station.wait_for_out("[MQTT] connect\u00e9 \u00e0 127.0.0.1:" + std::to_string(broker.port()), timeout);
    }
    // Members are built in this order and destroyed in reverse. The broker must come first, since
    // the subscriber needs its port and the station its URL; at the end the station goes before
    // the broker it talks to.
    Broker broker;
    Subscriber sub;
    Station station;
};

// The live file is the reference, not the lines sent: payload i of a board is compared with row i
// of its file, so whatever the station makes of an input, the two must agree.
TEST(ForwardBroker, EveryReadingOfThreeBoardsArrivesWithTheValuesOfItsRow) {
    Fleet fleet;
    ASSERT_TRUE(fleet.sub.wait_subscribed());
    ASSERT_TRUE(fleet.station.wait_ready()) << fleet.station.err();
    ASSERT_TRUE(fleet.connected()) << fleet.station.out();

    // In turn: every column filled, whole and fractional numbers with a null, values JSON cannot
    // hold beside very large and very small ones, negative numbers and minus zero, and no
    // measurement at all. Over 15 readings each variant is used three times per board.
    const std::string variants[] = {
        ",\"freq_hz\":10523.4,\"r2_ohm\":12345.678,\"t_c\":21.5,\"rh_pct\":45.25,\"p_hpa\":1013.2,\"vbat\":3.912,"
        "\"soc\":87",
        ",\"t_c\":21,\"soc\":87.0,\"vbat\":null",
        ",\"t_c\":NaN,\"r2_ohm\":Infinity,\"p_hpa\":-Infinity,\"freq_hz\":1e300,\"rh_pct\":1.5e-7",
        ",\"soc\":-5,\"t_c\":-0.0",
        "",
    };
    std::string lines;
    for (int i = 0; i < 15; ++i) {
        for (const char* id : {"A", "B", "C"}) lines += reading(id, 1000 + i, variants[i % 5]);
    }
    send_lines(fleet.station.ports().tcp, lines);
    // 15 readings of three boards, plus the station's "online" message, which the subscription to
    // nh3/# also receives.
    ASSERT_TRUE(fleet.sub.wait_count(45 + 1)) << fleet.sub.count() << "\n" << fleet.station.out();

    for (const char* id : {"A", "B", "C"}) {
        auto rows = live_rows(fleet.station.live_file(id));
        auto payloads = payloads_on(fleet.sub, reading_topic(id));
        ASSERT_EQ(rows.size(), 15u);
        ASSERT_EQ(payloads.size(), rows.size()) << id;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE(std::string(id) + " row " + std::to_string(i));
            expect_payload_matches_row(payloads[i], rows[i]);
        }
    }
    // One exact payload, as a subscriber sees it.
    auto first_c = payloads_on(fleet.sub, reading_topic("C"))[0];
    auto rows_c = live_rows(fleet.station.live_file("C"));
    // The arrival time is taken from the row because the test cannot know it beforehand; all else
    // is fixed text.
    EXPECT_EQ(first_c.dump(), "{\"t_pc\":\"" + rows_c[0][0] +
                                  "\",\"ts_ms\":1000,\"freq_hz\":10523.4,\"r2_ohm\":12345.678,\"t_c\":21.5,"
                                  "\"rh_pct\":45.25,\"p_hpa\":1013.2,\"vbat\":3.912,\"soc\":87,\"deviceId\":\"C\","
                                  "\"src\":\"ws\",\"nh3_ppm\":null,\"nh3_15min_ppm\":null,\"nh3_15min_complete\":null,"
                                  "\"nh3_8h_ppm\":null,\"nh3_8h_complete\":null}");

    // The station says it is online, retained for subscribers that come later.
    Subscriber late(fleet.broker.port(), "nh3/" + STATION + "/status");
    ASSERT_TRUE(late.wait_count(1)) << "no retained status";
    auto status = late.messages()[0];
    EXPECT_EQ(status.payload, "online");
    // A broker sets this flag when it hands a stored message to a new subscription and clears it
    // for those already subscribed, hence the check on the late subscriber.
    EXPECT_TRUE(status.retain);

    // The state folder is the only thing forwarding adds to the data folder (beside the
    // dashboard's access token and the alarms' files); the catalogue does not list it (only
    // live_*.csv entries).
    for (const auto& e : fs::directory_iterator(fleet.station.data_dir())) {
        std::string name = e.path().filename().string();
        EXPECT_TRUE(name == ".forward" || name == ".access_token" || name == "alarms.json" || name == "alarms.csv" ||
                    name == ".alarms_state.json" || (name.starts_with("live_") && name.ends_with(".csv")))
            << name;
    }
    EXPECT_TRUE(fs::is_directory(fleet.station.data_dir() / ".forward"));
}

// '+' and '#' are wildcards in MQTT and may not stand in a published topic. '%' is escaped too,
// otherwise a board named "a%2Bb" would share the topic of "a+b".
TEST(ForwardBroker, DeviceIdWithWildcardsIsPublishedUnderItsEscapedTopic) {
    Fleet fleet;
    ASSERT_TRUE(fleet.sub.wait_subscribed());
    ASSERT_TRUE(fleet.station.wait_ready());
    ASSERT_TRUE(fleet.connected()) << fleet.station.out();
    send_lines(fleet.station.ports().tcp, reading("a+b#c", 1) + reading("50%", 2));
    ASSERT_TRUE(fleet.sub.wait_count(2 + 1)) << fleet.station.out();
    auto escaped = payloads_on(fleet.sub, "nh3/st1/a%2Bb%23c/reading");
    ASSERT_EQ(escaped.size(), 1u);
    EXPECT_EQ(escaped[0].at("deviceId"), "a+b#c") << "the payload keeps the id as it is";
    EXPECT_EQ(payloads_on(fleet.sub, "nh3/st1/50%25/reading").size(), 1u);
}

TEST(ForwardBroker, ReadingsTakenInWhileTheBrokerIsDownAllArriveInOrder) {
    BrokerOptions options;
    options.persistence = true;  // the subscriber's session and its queue survive the restart
    // A broker finds a stored session by its client id, so the subscriber needs a fixed one to get
    // its queue back after the restart.
    Fleet fleet(options, {}, "nh3-test-subscriber");
    ASSERT_TRUE(fleet.sub.wait_subscribed());
    ASSERT_TRUE(fleet.station.wait_ready());
    ASSERT_TRUE(fleet.connected()) << fleet.station.out();

    fleet.broker.stop();
    // The loss must be noticed before the first reading is sent, so that all 2,000 are taken in
    // without a connection.
    ASSERT_TRUE(fleet.station.wait_for_out("[MQTT] connexion perdue (")) << fleet.station.out();
    // 2,000 readings of two boards over two connections.
    std::vector<std::thread> boards;
    for (const char* id : {"P", "Q"}) {
        // The id is captured by value because the loop variable changes while the thread runs. The
        // rest is by reference, which holds because both threads are joined before the test goes
        // on.
        boards.emplace_back([&, id] {
            std::string lines;
            for (int i = 0; i < 1000; ++i) lines += reading(id, i, ",\"t_c\":21.5");
            send_lines(fleet.station.ports().tcp, lines);
        });
    }
    for (auto& t : boards) t.join();
    // All rows must be in the live files while the broker is still down: taking readings in may
    // not depend on forwarding.
    ASSERT_TRUE(wait_until(
        [&] {
            return live_row_count(fleet.station.live_file("P")) == 1000 &&
                   live_row_count(fleet.station.live_file("Q")) == 1000;
        },
        30s));
    EXPECT_EQ(readings_received(fleet.sub), 0u);

    fleet.broker.start();
    ASSERT_TRUE(fleet.connected(60s)) << fleet.station.out();
    // Waits for distinct timestamps rather than a number of messages, which repeats could bring to
    // 2,000 while rows were still missing.
    ASSERT_TRUE(wait_until(
        [&] { return first_arrivals(fleet.sub, "P").size() == 1000 && first_arrivals(fleet.sub, "Q").size() == 1000; },
        60s))
        << readings_received(fleet.sub);
    for (const char* id : {"P", "Q"}) {
        auto order = first_arrivals(fleet.sub, id);
        // Arrival i must be timestamp i, which rules out gaps and swapped rows in one check.
        for (std::size_t i = 0; i < order.size(); ++i) ASSERT_EQ(order[i], static_cast<long long>(i)) << id;
    }
    // The wait was told.
    std::string out = fleet.station.out();
    EXPECT_NE(out.find(", nouvel essai dans 1 s"), std::string::npos) << out;
}

TEST(ForwardBroker, RowsAFrozenBrokerNeverAcknowledgedAreSentAgain) {
    BrokerOptions options;
    // The test counts in the broker's packet log what the station sent, so the packets must be
    // logged.
    options.log_packets = true;
    Fleet fleet(options);
    ASSERT_TRUE(fleet.station.wait_ready());
    ASSERT_TRUE(fleet.connected()) << fleet.station.out();

    // The broker hangs: the rows go out on the open connection and are never acknowledged.
    fleet.broker.freeze();
    std::string lines;
    for (int i = 0; i < 200; ++i) lines += reading("F", i);
    send_lines(fleet.station.ports().tcp, lines);
    ASSERT_TRUE(wait_until([&] { return live_row_count(fleet.station.live_file("F")) == 200; }));
    // A cursor that moved on when a row was sent, not when it was acknowledged, would by now stand
    // after all 200 rows, and the next connection would skip them.
    std::this_thread::sleep_for(1500ms);  // long enough for the cursors to be saved
    fleet.broker.kill_hard();
    ASSERT_TRUE(fleet.station.wait_for_out("[MQTT] connexion perdue (")) << fleet.station.out();

    // Marks the end of the log so far, so that only packets received after the restart are
    // counted.
    std::size_t before = fleet.broker.log().size();
    fleet.broker.start();
    ASSERT_TRUE(fleet.connected(30s)) << fleet.station.out();
    // In mosquitto's log d0 means not flagged as a duplicate, q1 at-least-once delivery and r0 not
    // retained. The rows must thus come as new messages on the new connection.
    const std::string received = "Received PUBLISH from nh3-station-st1 (d0, q1, r0, m";
    auto resent = [&] {
        std::string log = fleet.broker.log().substr(before);
        std::size_t n = 0;
        for (std::size_t p = 0; (p = log.find(received, p)) != std::string::npos; ++p) {
            // Adds one only if the topic stands on the same log line: a topic found at 300 when
            // the line ends at 180 belongs to a later packet and adds nothing. The ++p in the loop
            // steps past the current match.
            n += log.find("'nh3/st1/F/reading'", p) < log.find('\n', p);
        }
        return n;
    };
    EXPECT_TRUE(wait_until([&] { return resent() >= 200; }, 10s)) << resent() << " rows sent again";
}

TEST(ForwardBroker, StationKilledMidStreamSendsEveryRowAtLeastOnceAfterRestart) {
    Fleet fleet;
    ASSERT_TRUE(fleet.sub.wait_subscribed());
    ASSERT_TRUE(fleet.station.wait_ready());
    ASSERT_TRUE(fleet.connected()) << fleet.station.out();

    // A steady stream of two boards; the station dies in its middle.
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        long ts = 0;
        // Sending to the killed station is expected to fail, and an exception leaving a thread's
        // function would end the whole test program.
        try {
            int fd = connect_tcp(fleet.station.ports().tcp);
            for (; !stop && ts < 20000; ++ts) {
                send_all(fd, reading("K", ts) + reading("L", ts));
                // One pause of 2 ms in every 20 steps makes the full stream last at least 2
                // seconds, which leaves time for the kill to fall inside it.
                if (ts % 20 == 0) std::this_thread::sleep_for(2ms);
            }
            close_fd(fd);
        } catch (const std::exception&) {
            // the station went away
        }
    });
    // Board L is watched because its reading follows K's in each send: once L has 1,500 rows, K
    // should have as many, hence the 3,000 below.
    ASSERT_TRUE(wait_until([&] { return live_row_count(fleet.station.live_file("L")) >= 1500; }, 30s));
    // The kill comes before the stop flag so that the stream is still running when the station
    // dies. The sender is joined before the restart so that no old line reaches the new process.
    fleet.station.kill_hard();
    stop = true;
    sender.join();
    std::size_t before_restart =
        live_row_count(fleet.station.live_file("K")) + live_row_count(fleet.station.live_file("L"));
    ASSERT_GE(before_restart, 3000u);

    // The broker tells the others that the station is gone (its last will).
    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto& m : fleet.sub.messages()) {
                if (m.topic == "nh3/st1/status" && m.payload == "offline") return true;
            }
            return false;
        },
        60s));

    fleet.station.restart();
    ASSERT_TRUE(fleet.station.wait_ready()) << fleet.station.err();
    ASSERT_TRUE(fleet.connected()) << fleet.station.out();
    // The stream stays below 20,000, so timestamp 90000 can only be a row taken in after the
    // restart. It shows that forwarding goes on past the old rows.
    send_lines(fleet.station.ports().tcp, reading("K", 90000) + reading("L", 90000));
    ASSERT_TRUE(
        wait_until([&] { return read_file(fleet.station.live_file("L")).find(",90000,") != std::string::npos; }));

    for (const char* id : {"K", "L"}) {
        SCOPED_TRACE(id);
        // What is owed is what the file holds: readings that were on their way when the station
        // died may never have been written. The sets must be equal, so nothing may arrive that is
        // not in the file either.
        std::set<long long> in_file;
        for (const auto& row : live_rows(fleet.station.live_file(id))) in_file.insert(std::stoll(row[1]));
        ASSERT_TRUE(in_file.count(90000));
        ASSERT_TRUE(wait_until(
            [&] {
                auto got = first_arrivals(fleet.sub, id);
                return std::set<long long>(got.begin(), got.end()) == in_file;
            },
            60s))
            << first_arrivals(fleet.sub, id).size() << " of " << in_file.size();
        auto order = first_arrivals(fleet.sub, id);
        EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << "first arrivals keep the file's order";
    }
}

TEST(ForwardBroker, WrongPasswordIsRefusedTheStationServesAndTheRowsWaitForTheRightOne) {
    BrokerOptions options;
    options.username = "station-1";
    options.password = "right-Pa55";
    const std::string wrong = "wrong-Pa55";
    Fleet fleet(options, {{"MQTT_USERNAME", "station-1"}, {"MQTT_PASSWORD", wrong}});
    ASSERT_TRUE(fleet.sub.wait_subscribed());
    ASSERT_TRUE(fleet.station.wait_ready());
    // Brokers answer bad credentials with "bad user name or password" or with "not authorised".
    ASSERT_TRUE(wait_until(
        [&] {
            std::string out = fleet.station.out();
            // Both parts must be on one line: the reason has to come before the first line end
            // after the refusal.
            auto at = out.find("[MQTT] refus\u00e9: ");
            return at != std::string::npos && out.find("mot de passe", at) < out.find('\n', at);
        },
        10s))
        << fleet.station.out();

    // Still serving: readings are written as usual.
    std::string lines;
    for (int i = 0; i < 5; ++i) lines += reading("W", i);
    send_lines(fleet.station.ports().tcp, lines);
    ASSERT_TRUE(wait_until([&] { return live_row_count(fleet.station.live_file("W")) == 5; }));
    // The subscriber has the right password and would see any reading that got through.
    EXPECT_EQ(readings_received(fleet.sub), 0u);
    EXPECT_EQ(fleet.station.out().find(wrong), std::string::npos);
    EXPECT_EQ(fleet.station.err().find(wrong), std::string::npos);

    // Only the password is given anew; the connection below relies on the URL and user name of the
    // first start still being in force.
    fleet.station.restart({{"MQTT_PASSWORD", options.password}});
    ASSERT_TRUE(fleet.connected()) << fleet.station.out();
    // These are the five rows taken in under the wrong password; nothing was sent to the station
    // since.
    ASSERT_TRUE(wait_until([&] { return first_arrivals(fleet.sub, "W").size() == 5; }, 10s)) << fleet.station.out();
    EXPECT_EQ(fleet.station.out().find(options.password), std::string::npos);
    EXPECT_EQ(fleet.station.err().find(options.password), std::string::npos);
    // Nor is it kept in the data folder.
    for (const auto& e : fs::recursive_directory_iterator(fleet.station.data_dir())) {
        if (!e.is_regular_file()) continue;
        std::string text = read_file(e.path());
        EXPECT_EQ(text.find(options.password), std::string::npos) << e.path();
        EXPECT_EQ(text.find(wrong), std::string::npos) << e.path();
    }
}

TEST(ForwardBroker, FirstStartSendsOldRowsOnlyWithFromStart) {
    struct Case {
        const char* from;
        std::size_t old_rows_sent;
    };
    // With the reading sent after the start, "now" must give one message and "start" four.
    for (const Case c : {Case{"now", 0}, Case{"start", 3}}) {
        SCOPED_TRACE(c.from);
        Broker broker;
        Subscriber sub(broker.port(), "nh3/#");
        ASSERT_TRUE(sub.wait_subscribed());
        // The file is written before the station starts, which is what makes its rows old; added
        // later they would count as new. Each row has seven empty measurements between ts_ms and
        // the board's id.
        Station station(Ports::pick(), forwarding_env(broker, {{"MQTT_FROM", c.from}}), true, [](const fs::path& dir) {
            fs::create_directories(dir / "data");
            std::string text = "t_pc,ts_ms,freq_hz,r2_ohm,t_c,rh_pct,p_hpa,vbat,soc,deviceId,src\n";
            for (int i = 0; i < 3; ++i)
                text += "2025-03-14T09:26:5" + std::to_string(i) + "," + std::to_string(i) + ",,,,,,,,O,ws\n";
            write_file(dir / "data" / "live_O.csv", text);
        });
        ASSERT_TRUE(station.wait_ready());
        send_lines(station.ports().tcp, reading("O", 100));
        ASSERT_TRUE(wait_until([&] { return first_arrivals(sub, "O").size() == c.old_rows_sent + 1; }, 10s))
            << station.out();
        // Gives an old row time to show up late: with "now" the wait above is over after a single
        // arrival.
        std::this_thread::sleep_for(300ms);
        auto got = first_arrivals(sub, "O");
        ASSERT_EQ(got.size(), c.old_rows_sent + 1);
        EXPECT_EQ(got.back(), 100);
    }
}

// A backlog of one board's short rows, several windows long, found when the station connects:
// the window must hold no more messages than it has packet identifiers for, and every row goes.
TEST(ForwardBroker, ABacklogOfShortRowsManyWindowsLongAllArrives) {
    const int total = 6000;
    Broker broker;
    Subscriber sub(broker.port(), "nh3/#");
    ASSERT_TRUE(sub.wait_subscribed());
    Station station(Ports::pick(), forwarding_env(broker, {{"MQTT_FROM", "start"}}), true, [](const fs::path& dir) {
        fs::create_directories(dir / "data");
        std::string text = "t_pc,ts_ms,freq_hz,r2_ohm,t_c,rh_pct,p_hpa,vbat,soc,deviceId,src\n";
        for (int i = 0; i < total; ++i) text += "2025-03-14T09:26:50," + std::to_string(i) + ",,,,,,,,O,ws\n";
        write_file(dir / "data" / "live_O.csv", text);
    });
    ASSERT_TRUE(station.wait_ready());
    // The braces compile because total is a constant whose value is known to fit; with a variable
    // int they would be a narrowing error.
    ASSERT_TRUE(wait_until([&] { return first_arrivals(sub, "O").size() == std::size_t{total}; }, 60s))
        << first_arrivals(sub, "O").size() << " of " << total << " arrived\n"
        << station.out();
    auto order = first_arrivals(sub, "O");
    for (std::size_t i = 0; i < order.size(); ++i) ASSERT_EQ(order[i], static_cast<long long>(i));
}

TEST(ForwardBroker, ReplacedLiveFileRestartsItsCursorAndSaysSo) {
    Fleet fleet;
    ASSERT_TRUE(fleet.sub.wait_subscribed());
    ASSERT_TRUE(fleet.station.wait_ready());
    ASSERT_TRUE(fleet.connected()) << fleet.station.out();
    std::string lines;
    for (int i = 0; i < 10; ++i) lines += reading("R", i);
    send_lines(fleet.station.ports().tcp, lines);
    // The ten rows must have arrived first, so that the replacement meets a cursor that has
    // already moved.
    ASSERT_TRUE(wait_until([&] { return first_arrivals(fleet.sub, "R").size() == 10; }));

    // Replaced by a shorter file of other rows (an operator's restore, say).
    fs::path live = fleet.station.live_file("R");
    // Written beside the live file and then renamed over it, so the station sees either the old
    // file or the whole new one, never a part. Timestamps 500 and 501 differ from 0 to 9, so
    // first_arrivals counts them as new: 10 + 2 = 12.
    write_file(live.string() + ".tmp",
               "t_pc,ts_ms,freq_hz,r2_ohm,t_c,rh_pct,p_hpa,vbat,soc,deviceId,src\n"
               "2025-03-14T09:26:53,500,,,,,,,,R,ws\n2025-03-14T09:26:54,501,,,,,,,,R,ws\n");
    fs::rename(live.string() + ".tmp", live);
    ASSERT_TRUE(
        fleet.station.wait_for_out("[MQTT] le fichier live_R.csv a r\u00e9tr\u00e9ci ou a \u00e9t\u00e9 remplac\u00e9"))
        << fleet.station.out();
    ASSERT_TRUE(wait_until([&] { return first_arrivals(fleet.sub, "R").size() == 12; })) << fleet.station.out();
    auto got = first_arrivals(fleet.sub, "R");
    EXPECT_EQ(got[10], 500);
    EXPECT_EQ(got[11], 501);
}

TEST(ForwardBroker, OrderlyStopSaysOfflineAndSavesTheCursors) {
    Fleet fleet;
    ASSERT_TRUE(fleet.sub.wait_subscribed());
    ASSERT_TRUE(fleet.station.wait_ready());
    ASSERT_TRUE(fleet.connected()) << fleet.station.out();
    std::string lines;
    for (int i = 0; i < 20; ++i) lines += reading("S", i);
    send_lines(fleet.station.ports().tcp, lines);
    ASSERT_TRUE(wait_until([&] { return first_arrivals(fleet.sub, "S").size() == 20; }));

    fleet.station.stop();  // SIGTERM
    ASSERT_TRUE(fleet.station.out().find("[APP] arr\u00eat") != std::string::npos) << fleet.station.out();
    // Subscribers learn that the station is gone.
    ASSERT_TRUE(wait_until([&] {
        for (const auto& m : fleet.sub.messages()) {
            if (m.topic == "nh3/st1/status" && m.payload == "offline") return true;
        }
        return false;
    }));
    // The cursor stands after the last row: nothing is sent twice at the next start.
    std::string cursor = read_file(fleet.station.data_dir() / ".forward" / "live_S.csv.cursor");
    // The cursor file begins with a byte offset followed by a space. Equal to the file's size, it
    // means that nothing is left to send.
    EXPECT_EQ(cursor.substr(0, cursor.find(' ')), std::to_string(fs::file_size(fleet.station.live_file("S"))));
}

// A certificate authority of the test's own and a broker certificate it signed for 127.0.0.1.
struct TestCertificates {
    TempDir dir;
    fs::path ca() const { return dir.path() / "ca.pem"; }
    fs::path certificate() const { return dir.path() / "broker.pem"; }
    fs::path key() const { return dir.path() / "broker.key"; }
    TestCertificates() {
        const std::string d = dir.path().string();
        // The address has to be an IP entry among the alternative names, where TLS clients look
        // when the URL holds an address. The second line marks the certificate as not an
        // authority.
        write_file(dir.path() / "names.cnf", "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
        // The order matters: the first run makes the authority and its key, the second the
        // broker's key and signing request, and the third signs that request with the authority's
        // files.
        const std::vector<std::vector<std::string>> steps = {
            {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             d + "/ca.key", "-out", d + "/ca.pem", "-days", "2", "-subj", "/CN=nh3 test authority"},
            {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", d + "/broker.key",
             "-out", d + "/broker.csr", "-subj", "/CN=127.0.0.1"},
            {"x509", "-req", "-in", d + "/broker.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key", "-CAcreateserial",
             "-out", d + "/broker.pem", "-days", "2", "-extfile", d + "/names.cnf"},
        };
        // Each step is copied because the program's path is put in front of it; args[1] in the
        // error text is then the openssl subcommand, such as "req".
        for (std::vector<std::string> args : steps) {
            args.insert(args.begin(), "/usr/bin/openssl");
            ProgramRun run = run_program(args, 30s);
            if (run.status != 0) throw std::runtime_error("openssl " + args[1] + " failed: " + run.err);
        }
    }
};

TEST(ForwardBroker, TlsReachesABrokerWhoseCertificateIsTrustedForItsAddressOnly) {
    TestCertificates certificates;
    BrokerOptions options;
    options.tls_certificate = certificates.certificate();
    options.tls_key = certificates.key();
    Broker broker(options);
    // The subscriber uses the broker's plain port, so it sees what arrives over TLS without
    // needing the certificates.
    Subscriber sub(broker.port(), "nh3/#");
    ASSERT_TRUE(sub.wait_subscribed());
    const std::string tls_port = std::to_string(broker.tls_port());
    struct Case {
        const char* name;
        std::string url;
        bool trust_the_authority;  // OpenSSL takes it from SSL_CERT_FILE beside the system's
        const char* board;
        const char* failure;  // the reason told; none: the reading is forwarded
    };
    // Each failing case differs from the first in one point: the authority is not trusted, the
    // host name is not in the certificate, or the URL does not ask for TLS.
    const Case cases[] = {
        {"trusted, for the address named", "mqtts://127.0.0.1:" + tls_port, true, "T1", nullptr},
        {"an authority the station does not know", "mqtts://127.0.0.1:" + tls_port, false, "T2", "\u00e9chec TLS"},
        {"a name the certificate does not hold", "mqtts://localhost:" + tls_port, true, "T3", "\u00e9chec TLS"},
        {"plain MQTT to the TLS listener", "mqtt://127.0.0.1:" + tls_port, true, "T4", "connexion coup\u00e9e"},
    };
    // Each case has its own station and board, so a message from one case cannot satisfy or spoil
    // another.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, std::string> env{{"MQTT_URL", c.url}, {"STATION_ID", STATION}};
        if (c.trust_the_authority) env["SSL_CERT_FILE"] = certificates.ca().string();
        Station station(Ports::pick(), env);
        ASSERT_TRUE(station.wait_ready());
        send_lines(station.ports().tcp, reading(c.board, 7));
        if (!c.failure) {
            ASSERT_TRUE(station.wait_for_out("[MQTT] connect\u00e9 \u00e0 127.0.0.1:" + tls_port)) << station.out();
            ASSERT_TRUE(wait_until([&] { return first_arrivals(sub, c.board).size() == 1; }, 10s)) << station.out();
        } else {
            ASSERT_TRUE(station.wait_for_out("[MQTT] connexion perdue (" + std::string(c.failure) + ")", 15s))
                << station.out();
            // A failed attempt must not have been announced as a connection at any moment, not
            // even before the failure was told.
            EXPECT_EQ(station.out().find("[MQTT] connect\u00e9"), std::string::npos) << station.out();
            EXPECT_TRUE(first_arrivals(sub, c.board).empty());
        }
    }
}

TEST(ForwardStart, WithoutUrlNothingConnectsAndTheDataFolderHoldsOnlyLiveFiles) {
    // The other variables mean nothing without MQTT_URL, even a bad one.
    Station station(Ports::pick(), {{"MQTT_FROM", "whenever"}, {"MQTT_TOPIC", "#"}});
    ASSERT_TRUE(station.wait_ready()) << station.err();
    send_lines(station.ports().tcp, reading("U", 1));
    ASSERT_TRUE(wait_until([&] { return live_row_count(station.live_file("U")) == 1; }));
    // Time for a connection attempt or a state folder to appear, as both would come without any
    // signal to wait for.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(station.out().find("[MQTT]"), std::string::npos) << station.out();
    std::vector<std::string> entries;
    // Besides the live files, only the dashboard's access token and the alarm rules are kept there.
    for (const auto& e : fs::directory_iterator(station.data_dir())) entries.push_back(e.path().filename().string());
    // A folder is listed in no fixed order. Sorted by bytes, the name with the leading dot comes
    // first. The exact list also shows that there is no .forward folder.
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{".access_token", "alarms.json", "live_U.csv"}));
}

TEST(ForwardStart, BadSettingEndsTheStartNamingTheVariable) {
    struct Case {
        std::map<std::string, std::string> env;
        const char* variable;
    };
    // A scheme other than MQTT's, a port above 65535, a word that is neither "now" nor "start",
    // and an id whose slash would add a level to the topics.
    const Case cases[] = {
        {{{"MQTT_URL", "http://127.0.0.1:1883"}}, "MQTT_URL"},
        {{{"MQTT_URL", "mqtt://127.0.0.1:99999"}}, "MQTT_URL"},
        {{{"MQTT_URL", "mqtt://127.0.0.1"}, {"MQTT_FROM", "later"}}, "MQTT_FROM"},
        {{{"MQTT_URL", "mqtt://127.0.0.1"}, {"STATION_ID", "a/b"}}, "STATION_ID"},
    };
    for (const auto& c : cases) {
        Station station(Ports::pick(), c.env);
        // Empty if the station is still running after the timeout, so it has to be checked before
        // the status is read.
        auto status = station.wait_exit(10s);
        ASSERT_TRUE(status.has_value()) << c.variable << ": the station kept running";
        EXPECT_NE(*status, 0);
        EXPECT_NE(station.err().find(std::string("invalid value for ") + c.variable), std::string::npos)
            << station.err();
        EXPECT_EQ(station.out().find("listening"), std::string::npos) << "no listener starts";
    }
}

}  // namespace
