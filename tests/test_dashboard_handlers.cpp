// The control handlers (device list, tabs, clear mark, network line) called over HTTP against
// the real program, with live files laid in its data folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/http_client.hpp"
#include "tests/support/station.hpp"

using namespace nh3;
using namespace std::chrono_literals;

using nlohmann::json;
using namespace nh3::testsupport;

namespace {

// The tests here start the real program, send its dashboard handlers the inputs a page would send,
// and compare the returned outputs with what the live files on disk imply. Each test calls start()
// first, because the port and the file paths come from the Station it creates. Boards come either
// from start(), which lays one-reading files, or from files the test writes or removes once the
// program is up. Replies pass through outputs_of(), so the checks look at the handler's outputs by
// their "component.property" keys. The last two tests cover the count of open TCP clients and many
// simultaneous calls.
const std::string HEADER = "t_pc,ts_ms,freq_hz,r2_ohm,t_c,rh_pct,p_hpa,vbat,soc,deviceId,src\n";

// A live file with one reading per device time.
std::string live_text(const std::string& id, const std::vector<std::string>& device_times) {
    std::string text = HEADER;
    int second = 0;
    for (const auto& ts : device_times) {
        char t_pc[32];
        // Rows are one second apart from 09:00:00, so a row's position gives its PC time: the
        // third row reads 09:00:02, the 61st 09:01:00. The clear mark test relies on this.
        std::snprintf(t_pc, sizeof t_pc, "2025-03-14T09:%02d:%02d", second / 60, second % 60);
        ++second;
        // The fields follow the column order of HEADER. The device time goes in as text, so a test
        // can pass "" or "nan" to get a reading without a usable one.
        text += std::string(t_pc) + "," + ts + ",10523.4,12345.6,23.4,45.2,1013.2,3.912,87," + id + ",ws\n";
    }
    return text;
}

// Gives null when the reply carries no outputs, as an error reply would. Indexing that null by key
// yields null again, so a failed call shows up as a mismatch in the test's expectations.
json outputs_of(const HttpReply& reply) {
    json body = reply.json();
    if (!body.is_object() || !body.contains("outputs")) return json();
    return body["outputs"];
}

// The label and the value of an option are both the board id, and the order of ids is kept, so
// comparing with this also checks the order of the list.
json options(const std::vector<std::string>& ids) {
    json out = json::array();
    for (const auto& id : ids) out.push_back({{"label", id}, {"value", id}});
    return out;
}

class DashboardControls : public ::testing::Test {
protected:
    // Googletest builds a new fixture for each test, so every test has its own program and data
    // folder, and boards of one test cannot show up in another. With no ids the data folder is
    // still created, but empty.
    void start(const std::vector<std::string>& ids) {
        station_ = std::make_unique<Station>(
            Ports::pick(), std::map<std::string, std::string>{}, true, [&](const std::filesystem::path& folder) {
                std::filesystem::create_directories(folder / "data");
                for (const auto& id : ids) {
                    write_file(folder / "data" / ("live_" + id + ".csv"), live_text(id, {"1"}));
                }
            });
        ASSERT_TRUE(station_->wait_ready()) << station_->err();
    }
    int port() const { return station_->ports().dash; }
    std::unique_ptr<Station> station_;
};

}  // namespace

// ---- refresh_devices_cb ------------------------------------------------------------------------

TEST_F(DashboardControls, RefreshKeepsSelectedBoardsThatHaveLiveFilesElseTakesEveryBoard) {
    // The ids are given out of order on purpose: the expected A, B, C then shows that the list is
    // sorted.
    start({"C", "A", "B"});
    // An empty selection has to be written json::array(), because {} would make a null, which
    // stands here for leaving the key out.
    struct Case {
        const char* what;
        json selection;  // null: the key is left out
        json expected;
    } cases[] = {
        {"empty selection", json::array(), {"A", "B", "C"}}, {"absent selection", nullptr, {"A", "B", "C"}},
        {"order of choice kept", {"C", "A"}, {"C", "A"}},    {"board without live file dropped", {"B", "E"}, {"B"}},
        {"no selected board left", {"E"}, {"A", "B", "C"}},  {"repeated id once", {"C", "C"}, {"C"}},
    };
    for (const auto& c : cases) {
        json inputs = {{"tick.n_intervals", 3}};
        if (!c.selection.is_null()) inputs["devs.value"] = c.selection;
        HttpReply reply = call_handler(port(), "refresh_devices_cb", inputs);
        ASSERT_EQ(reply.status, 200) << c.what << ": " << reply.body;
        json out = outputs_of(reply);
        EXPECT_EQ(out["devs.value"], c.expected) << c.what;
        // The options are the same in every case: they follow the live files, whatever is
        // selected.
        EXPECT_EQ(out["devs.options"], options({"A", "B", "C"})) << c.what;
    }
}

TEST_F(DashboardControls, RefreshSelectsAtMostTwelveBoardsInCatalogueOrder) {
    std::vector<std::string> ids;
    // The zero keeps text order equal to number order; without it "B10" would sort before "B2".
    // Counting down makes the creation order the reverse of the expected one.
    for (int i = 13; i >= 1; --i) ids.push_back((i < 10 ? "B0" : "B") + std::to_string(i));
    start(ids);
    json out = outputs_of(call_handler(port(), "refresh_devices_cb", {{"devs.value", json::array()}}));
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(out["devs.options"].size(), 13u);
    // All 13 boards are offered, but only B01 to B12 are selected; B13 is the one left out.
    EXPECT_EQ(out["devs.value"], json(std::vector<std::string>(ids.begin(), ids.begin() + 12)));
}

TEST_F(DashboardControls, RefreshWithOneBoardSelectsIt) {
    start({"A"});
    json out = outputs_of(call_handler(port(), "refresh_devices_cb", {{"devs.value", json::array()}}));
    EXPECT_EQ(out["devs.value"], json({"A"}));
    EXPECT_EQ(out["devs.options"], options({"A"}));
}

TEST_F(DashboardControls, RefreshWithEmptyDataFolderGivesNothing) {
    start({});
    // The selected A has no live file and there is no other board to fall back on, so the
    // selection comes back as an empty list, not as null.
    json out = outputs_of(call_handler(port(), "refresh_devices_cb", {{"devs.value", {"A"}}}));
    EXPECT_EQ(out["devs.value"], json::array());
    EXPECT_EQ(out["devs.options"], json::array());
}

TEST_F(DashboardControls, RemovedLiveFileTakesItsBoardOutAndItsTabFallsBackToOverview) {
    start({"A", "C"});
    // The files change while the program is running, so the next refresh has to reflect the folder
    // as it is now, not as it was at the start.
    std::filesystem::remove(station_->live_file("C"));
    write_file(station_->live_file("D"), live_text("D", {"1"}));

    json refreshed = outputs_of(call_handler(port(), "refresh_devices_cb", {{"devs.value", {"C", "A"}}}));
    EXPECT_EQ(refreshed["devs.value"], json({"A"}));
    // A new board is offered but not added to a selection that is not empty.
    EXPECT_EQ(refreshed["devs.options"], options({"A", "D"}));

    // The refreshed selection is passed on as a page would do it. Tab C is no longer among the
    // selected boards, which is what sends the current tab back to the overview.
    json tabs =
        outputs_of(call_handler(port(), "build_tabs", {{"devs.value", refreshed["devs.value"]}, {"tabs.value", "C"}}));
    EXPECT_EQ(tabs["tabs.value"], "overview");
    EXPECT_EQ(tabs["tabs.children"],
              json::parse(R"([{"label":"Vue d'ensemble","value":"overview"},{"label":"A","value":"A"}])"));
}

// ---- build_tabs --------------------------------------------------------------------------------

TEST_F(DashboardControls, TabsFollowTheSelectionAndKeepAValidCurrentTab) {
    // No live file exists in this test, yet the boards get their tabs: build_tabs goes by the
    // selection it is sent and leaves the check against the files to refresh_devices_cb.
    start({});
    const json overview = {{"label", "Vue d'ensemble"}, {"value", "overview"}};
    struct Case {
        const char* what;
        json selection;
        json tab;  // null: left out
        std::vector<std::string> tab_ids;
        std::string current;
    } cases[] = {
        {"empty selection", json::array(), "A", {}, "overview"},
        {"selection order", {"C", "A"}, "C", {"C", "A"}, "C"},
        {"tab of a board not selected", {"A"}, "C", {"A"}, "overview"},
        {"no current tab", {"A", "B"}, nullptr, {"A", "B"}, "overview"},
        {"overview kept", {"A"}, "overview", {"A"}, "overview"},
        {"a board named overview", {"overview", "A"}, "A", {"overview", "A"}, "A"},
    };
    for (const auto& c : cases) {
        json inputs = {{"devs.value", c.selection}};
        if (!c.tab.is_null()) inputs["tabs.value"] = c.tab;
        HttpReply reply = call_handler(port(), "build_tabs", inputs);
        ASSERT_EQ(reply.status, 200) << c.what << ": " << reply.body;
        json out = outputs_of(reply);
        // The overview tab comes first in every case, followed by one tab per selected board in
        // selection order. A board that is itself named "overview" gets its own tab after the
        // fixed one.
        json expected_tabs = json::array({overview});
        for (const auto& id : c.tab_ids) expected_tabs.push_back({{"label", id}, {"value", id}});
        EXPECT_EQ(out["tabs.children"], expected_tabs) << c.what;
        EXPECT_EQ(out["tabs.value"], c.current) << c.what;
    }
}

// ---- on_clear / on_reset -----------------------------------------------------------------------

// The mark names what each board had received at the press: its latest PC time and the readings
// of that second (one key each, copies counted once), whatever the device times.
TEST_F(DashboardControls, ClearMarkIsWhatEachSelectedBoardReceived) {
    start({});
    // The highest device time is in the second row, but the mark expected below is 09:00:02, the
    // PC time of the third: device times play no part in it.
    write_file(station_->live_file("A"), live_text("A", {"4000000", "5000000", "4500000"}));
    write_file(station_->live_file("B"), live_text("B", {"11000", "12000"}));
    write_file(station_->live_file("N"), live_text("N", {"", "nan"}));
    write_file(station_->live_file("H"), HEADER);
    // S gets this row twice plus one that differs only in soc (8 instead of 7). The copies share
    // one key, so its mark must hold two readings, not three.
    const std::string same_second = "2025-03-14T09:00:07,5,1,2,3,4,5,6,7,S,ws\n";
    write_file(station_->live_file("S"), HEADER + same_second + same_second +  // one reading and its copy
                                             "2025-03-14T09:00:07,5,1,2,3,4,5,6,8,S,ws\n");
    // The PC time of this row does not parse, so U has a row but no dated one and gets no mark.
    write_file(station_->live_file("U"), HEADER + "bad,5,1,2,3,4,5,6,7,U,ws\n");

    struct Mark {
        std::string pc_time;
        std::size_t readings;
    };
    struct Case {
        const char* what;
        json selection;
        std::map<std::string, Mark> marks;  // none: an empty mark
    } cases[] = {
        {"two boards, each its own",
         {"B", "A"},
         {{"B", {"2025-03-14 09:00:01", 1}}, {"A", {"2025-03-14 09:00:02", 1}}}},
        {"readings without device time count", {"N"}, {{"N", {"2025-03-14 09:00:01", 1}}}},
        {"every reading of the last second", {"S"}, {{"S", {"2025-03-14 09:00:07", 2}}}},
        {"boards without dated rows are left out", {"U", "B", "H", "E"}, {{"B", {"2025-03-14 09:00:01", 1}}}},
        {"undated rows only", {"U"}, {}},
        {"header only", {"H"}, {}},
        {"board without live file", {"E"}, {}},
        {"unsafe id", {"../data/live_A"}, {}},
        {"empty selection", json::array(), {}},
        {"selected twice", {"A", "A"}, {{"A", {"2025-03-14 09:00:02", 1}}}},
    };
    // A mark is the PC time, a '#', then one key of 16 hex digits per reading, separated by
    // commas. For S that is "2025-03-14 09:00:07#" followed by two keys.
    const std::regex form(R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)#([0-9a-f]{16}(,[0-9a-f]{16})*))");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HttpReply reply = call_handler(port(), "on_clear", {{"btn-clear.n_clicks", 1}, {"devs.value", c.selection}});
        ASSERT_EQ(reply.status, 200) << reply.body;
        json out = outputs_of(reply);
        // Checked before indexing, since a missing key would otherwise read as null and pass for
        // an empty mark.
        ASSERT_TRUE(out.contains("clear_after_ts.data"));
        const json& mark = out["clear_after_ts.data"];
        if (c.marks.empty()) {
            EXPECT_TRUE(mark.is_null()) << mark;
        } else {
            ASSERT_TRUE(mark.is_object()) << mark;
            // An equal size, together with finding each expected id below, rules out entries for
            // other boards, such as U, H and E when selected along with B.
            EXPECT_EQ(mark.size(), c.marks.size()) << mark;
            for (const auto& [id, want] : c.marks) {
                // The presence test has to come first: mark is const, and indexing a const json
                // object with a missing key is undefined.
                ASSERT_TRUE(mark.contains(id) && mark[id].is_string()) << mark;
                std::string text = mark[id].get<std::string>();
                std::smatch m;
                ASSERT_TRUE(std::regex_match(text, m, form)) << text;
                EXPECT_EQ(m[1], want.pc_time);
                // Commas stand only between keys, so their number plus one is the number of
                // readings: one comma for S gives 2.
                EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), ',')) + 1, want.readings)
                    << text;
            }
        }
        // The line beside the buttons: the time of the press while a mark is set, else nothing.
        std::string line = out.value("clear-state.children", "?");
        if (c.marks.empty()) {
            EXPECT_EQ(line, "");
        } else {
            // Sizes are in bytes and both sides hold the same accented letters, so only the form
            // of the time is tested, not its value, which depends on when the call ran. The size
            // check also keeps the index below within the text.
            ASSERT_EQ(line.size(), std::string("Vue vid\u00e9e \u00e0 00:00:00").size()) << line;
            EXPECT_EQ(line.rfind("Vue vid\u00e9e \u00e0 ", 0), 0u) << line;
            EXPECT_EQ(line[line.size() - 3], ':') << line;
        }
    }

    // Reset answers with a null mark and an empty line, the same pair that a clear with nothing to
    // mark gives.
    json reset = outputs_of(call_handler(port(), "on_reset", {{"btn-reset.n_clicks", 2}}));
    ASSERT_TRUE(reset.contains("clear_after_ts.data"));
    EXPECT_TRUE(reset["clear_after_ts.data"].is_null());
    EXPECT_EQ(reset["clear-state.children"], "");
}

// ---- refresh_broker_card -----------------------------------------------------------------------

TEST_F(DashboardControls, BrokerLineCountsOpenTcpClients) {
    start({});
    // The age of the last data may be any whole number, negative included; only the TCP count is
    // captured. No WebSocket client connects in this test, so that count is fixed at 0.
    std::regex line(R"(Broker: WS=0 clients, TCP=(\d+) clients, dernière donnée il y a (-?\d+)s)");
    auto tcp_count = [&]() -> int {
        json out = outputs_of(call_handler(port(), "refresh_broker_card", {{"tick.n_intervals", 1}}));
        std::smatch m;
        std::string text = out.value("broker-state.children", "");
        // A line of another form gives -1, which equals neither expected count, so it fails the
        // test instead of passing for zero clients.
        if (!std::regex_match(text, m, line)) return -1;
        return std::stoi(m[1]);
    };
    EXPECT_EQ(tcp_count(), 0);
    int fd = connect_tcp(station_->ports().tcp);
    // The program notices a connection or its closing on its own time, so the count is polled for
    // up to 3 seconds instead of being read once.
    EXPECT_TRUE(wait_until([&] { return tcp_count() == 1; }, 3s));
    close_fd(fd);
    EXPECT_TRUE(wait_until([&] { return tcp_count() == 0; }, 3s));
}

// ---- several calls at once ---------------------------------------------------------------------

TEST_F(DashboardControls, ManyCallsAtOnceAllAnswer) {
    start({"A", "B"});
    constexpr int threads = 8, calls = 25;
    std::atomic<int> ok{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            // One keep-alive connection per thread, as a browser holds them.
            HttpConnection conn(port());
            for (int i = 0; i < calls; ++i) {
                HttpReply r = conn.request("POST", "/_handler/refresh_devices_cb", R"({"inputs":{"devs.value":["B"]}})",
                                           {{"Content-Type", "application/json"}});
                // The threads only add to an atomic counter, and the single check runs on the main
                // thread. Board A also has a live file, so an answer of just B shows that the sent
                // selection was kept.
                if (r.status == 200 && outputs_of(r)["devs.value"] == json({"B"})) ++ok;
            }
        });
    }
    // Joining comes before the count is read and before the locals captured by reference go away.
    // All 8 * 25 = 200 calls must have answered correctly.
    for (auto& t : pool) t.join();
    EXPECT_EQ(ok.load(), threads * calls);
}
