// The board simulator against the real station on 127.0.0.1: what it says it sent is what the
// live files hold, and its faults show in the board's tab the way reconciliation treats them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dashboard/cards.hpp"
#include "dashboard/freshness.hpp"
#include "sim/signals.hpp"
#include "tests/programs.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/process.hpp"
#include "tests/support/station.hpp"

using namespace nh3;
using namespace std::chrono_literals;

namespace {

using namespace nh3::testsupport;
using nlohmann::json;

struct Row {
    std::vector<std::string> fields;
};

// The data rows of a live file (header left out); a last line still being written is left out too.
std::vector<Row> live_rows(const Station& station, const std::string& id) {
    std::string text = read_file(station.live_file(id));
    std::vector<Row> rows;
    std::size_t pos = text.find('\n');
    if (pos == std::string::npos) return rows;
    ++pos;
    while (true) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) break;
        Row row;
        std::stringstream line(text.substr(pos, end - pos));
        std::string field;
        while (std::getline(line, field, ',')) row.fields.push_back(field);
        rows.push_back(row);
        pos = end + 1;
    }
    return rows;
}

ProgramRun run_sim(const Station& station, std::vector<std::string> args,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::vector<std::string> argv = {NH3_SIM_BIN, "--station", "127.0.0.1", "--disc-port",
                                     std::to_string(station.ports().disc)};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, timeout);
}

// "SIM_01: 20 readings sent ..." -> 20, from the summary.
std::map<std::string, long long> sent_per_board(const std::string& out) {
    std::map<std::string, long long> sent;
    std::regex line(R"(\[SIM\] (SIM_\d+): (\d+) readings? sent)");
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
        sent[(*it)[1]] = std::stoll((*it)[2]);
    return sent;
}

bool rows_reach(const Station& station, const std::string& id, std::size_t count) {
    return wait_until([&] { return live_rows(station, id).size() >= count; }, 5s);
}

TEST(SimAgainstStation, ThreeBoardsOverTcpWriteWhatTheSummarySays) {
    Station station;
    ASSERT_TRUE(station.wait_ready()) << station.err();
    ProgramRun sim = run_sim(station, {"--boards", "3", "--rate", "5", "--duration", "4"});
    ASSERT_EQ(sim.status, 0) << sim.out << sim.err;
    auto sent = sent_per_board(sim.out);
    ASSERT_EQ(sent.size(), 3u) << sim.out;
    for (const std::string id : {"SIM_01", "SIM_02", "SIM_03"}) {
        SCOPED_TRACE(id);
        EXPECT_NE(sim.out.find("[SIM] " + id + " connected to 127.0.0.1:" + std::to_string(station.ports().tcp) +
                               " over TCP\n"),
                  std::string::npos)
            << sim.out;
        EXPECT_EQ(sent[id], 20);  // 5 per second for 4 seconds
        ASSERT_TRUE(rows_reach(station, id, static_cast<std::size_t>(sent[id])));
        std::this_thread::sleep_for(100ms);
        auto rows = live_rows(station, id);
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(sent[id]));
        std::set<std::string> device_times;
        for (const Row& r : rows) {
            ASSERT_EQ(r.fields.size(), 11u);
            EXPECT_EQ(r.fields[9], id);
            EXPECT_EQ(r.fields[10], "ws");
            device_times.insert(r.fields[1]);
        }
        EXPECT_EQ(device_times.size(), rows.size()) << "a clean board never repeats a device time";
    }
    EXPECT_NE(sim.out.find("[SIM] total: 60 readings sent by 3 boards"), std::string::npos) << sim.out;
    EXPECT_FALSE(std::filesystem::exists(station.live_file("SIM_04")));
}

// The R2 chart of a board's tab: one point per reading the tab keeps.
std::vector<double> tab_r2(const Station& station, const std::string& id) {
    json inputs = {{"tabs.value", id},
                   {"devs.value", json::array({id})},
                   {"smooth.value", 1},
                   {"clear_after_ts.data", nullptr},
                   {"win_min.value", 30}};
    HttpReply reply = call_handler(station.ports().dash, "render_tab", inputs);
    EXPECT_EQ(reply.status, 200) << reply.body;
    std::vector<double> ys;
    json body = reply.json();
    if (!body.is_object()) return ys;
    const json& charts = body["outputs"]["tab-content.children"]["children"];
    if (!charts.is_array() || charts.empty()) return ys;
    for (const json& y : charts[0]["figure"]["data"][0]["y"]) ys.push_back(y.is_number() ? y.get<double>() : -1);
    return ys;
}

TEST(SimAgainstStation, RepeatedReadingsAndARestartedClockShowAsReconciled) {
    Station station;
    ASSERT_TRUE(station.wait_ready()) << station.err();
    ProgramRun sim =
        run_sim(station, {"--boards", "2", "--rate", "10", "--duration", "3", "--resend", "--restart-clock"});
    ASSERT_EQ(sim.status, 0) << sim.out << sim.err;
    EXPECT_NE(sim.out.find("SIM_01 restarts its device clock"), std::string::npos) << sim.out;
    std::regex faulty(R"(\[SIM\] SIM_01: (\d+) readings sent \((\d+) sent twice\), clock restarted)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(sim.out, m, faulty)) << sim.out;
    long long sent = std::stoll(m[1]);
    long long repeats = std::stoll(m[2]);
    EXPECT_EQ(sent, 30 + repeats);
    EXPECT_GT(repeats, 0);
    EXPECT_NE(sim.out.find("[SIM] SIM_02: 30 readings sent\n"), std::string::npos) << "faults touch SIM_01 only";

    ASSERT_TRUE(rows_reach(station, "SIM_01", static_cast<std::size_t>(sent)));
    ASSERT_TRUE(rows_reach(station, "SIM_02", 30));
    auto rows = live_rows(station, "SIM_01");
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(sent)) << "every reading sent is a row, repeats included";

    // A reading sent twice stands once; the readings after the clock restarted halfway carry
    // device times of the first half with new values, and all show: 30 readings.
    std::set<std::string> seen;
    std::vector<double> expected;
    for (const Row& r : rows) {
        std::string reading;
        for (std::size_t f = 1; f <= 8; ++f) reading += r.fields[f] + ",";
        if (seen.insert(reading).second) expected.push_back(std::stod(r.fields[3]));
    }
    EXPECT_EQ(expected.size(), 30u);
    EXPECT_EQ(expected.size(), static_cast<std::size_t>(sent - repeats)) << "what the summary says";
    EXPECT_EQ(tab_r2(station, "SIM_01"), expected);
    EXPECT_EQ(tab_r2(station, "SIM_02").size(), 30u);
}

TEST(SimAgainstStation, BadLinesAreLoggedAndSkipped) {
    Station station;
    ASSERT_TRUE(station.wait_ready()) << station.err();
    ProgramRun sim = run_sim(station, {"--rate", "10", "--duration", "2", "--bad-lines"});
    ASSERT_EQ(sim.status, 0) << sim.out << sim.err;
    std::regex faulty(R"(\[SIM\] SIM_01: 20 readings sent, (\d+) bad lines)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(sim.out, m, faulty)) << sim.out;
    std::size_t bad = std::stoul(m[1]);
    EXPECT_GT(bad, 0u);
    ASSERT_TRUE(rows_reach(station, "SIM_01", 20));
    ASSERT_TRUE(wait_until([&] {
        std::string out = station.out();
        std::size_t n = 0;
        for (std::size_t p = out.find("[TCP] bad JSON from"); p != std::string::npos;
             p = out.find("[TCP] bad JSON from", p + 1))
            ++n;
        return n == bad;
    }));
    EXPECT_EQ(live_rows(station, "SIM_01").size(), 20u);
    EXPECT_EQ(station.out().find("[TCP] error with"), std::string::npos) << "a bad line never ends the connection";
}

TEST(SimAgainstStation, WebSocketRowsAreTaggedWs) {
    Station station;
    ASSERT_TRUE(station.wait_ready()) << station.err();
    ASSERT_TRUE(station.wait_ws_ready()) << station.out();
    ProgramRun sim = run_sim(
        station, {"--boards", "2", "--rate", "5", "--duration", "2", "--ws", std::to_string(station.ports().ws)});
    ASSERT_EQ(sim.status, 0) << sim.out << sim.err;
    auto sent = sent_per_board(sim.out);
    ASSERT_EQ(sent.size(), 2u) << sim.out;
    for (const std::string id : {"SIM_01", "SIM_02"}) {
        SCOPED_TRACE(id);
        EXPECT_NE(
            sim.out.find(id + " connected to 127.0.0.1:" + std::to_string(station.ports().ws) + " over WebSocket"),
            std::string::npos);
        EXPECT_NE(station.out().find("hdr=" + id + "\n"), std::string::npos) << station.out();
        EXPECT_EQ(sent[id], 10);
        // The closing handshake came after the last message: every row is there already.
        auto rows = live_rows(station, id);
        ASSERT_EQ(rows.size(), 10u);
        for (const Row& r : rows) EXPECT_EQ(r.fields[10], "ws");
    }
    EXPECT_EQ(station.out().find("[TCP] client connected"), std::string::npos);
}

TEST(SimAgainstStation, DroppedBoardFindsTheStationAgain) {
    Station station;
    ASSERT_TRUE(station.wait_ready()) << station.err();
    ProgramRun sim = run_sim(station, {"--boards", "2", "--rate", "5", "--duration", "3", "--drop"});
    ASSERT_EQ(sim.status, 0) << sim.out << sim.err;
    EXPECT_NE(sim.out.find("SIM_01 drops its connection"), std::string::npos) << sim.out;
    std::size_t first = sim.out.find("SIM_01 connected to");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(sim.out.find("SIM_01 connected to", first + 1), std::string::npos) << "connects again";
    EXPECT_NE(sim.out.find("[SIM] SIM_01: 15 readings sent, 1 reconnect\n"), std::string::npos) << sim.out;
    ASSERT_TRUE(rows_reach(station, "SIM_01", 15));
    std::string out = station.out();
    std::size_t disconnected = out.find("[TCP] client disconnected");
    ASSERT_NE(disconnected, std::string::npos);
    // Three connections in all: SIM_01 twice, SIM_02 once.
    std::size_t connects = 0;
    for (std::size_t p = out.find("[TCP] client connected"); p != std::string::npos;
         p = out.find("[TCP] client connected", p + 1))
        ++connects;
    EXPECT_EQ(connects, 3u);
    EXPECT_EQ(live_rows(station, "SIM_01").size(), 15u);
}

// A service's console: with NH3_LOG_READINGS=0 each board gets one line a minute with its count
// and its listener, and no reading gets a line of its own. A real minute: three boards at 10
// readings a second for 65 s, so the minute ends while they send; the stop prints what is left.
TEST(SimAgainstStation, QuietConsoleCountsEachBoardOncePerMinute) {
    Station station(Ports::pick(), {{"NH3_LOG_READINGS", "0"}});
    ASSERT_TRUE(station.wait_ready()) << station.err();
    ProgramRun sim =
        run_program({NH3_SIM_BIN, "--station", "127.0.0.1", "--disc-port", std::to_string(station.ports().disc),
                     "--boards", "3", "--rate", "10", "--duration", "65"},
                    150s);
    ASSERT_EQ(sim.status, 0) << sim.out << sim.err;
    auto sent = sent_per_board(sim.out);
    ASSERT_EQ(sent.size(), 3u) << sim.out;
    for (const auto& [id, count] : sent) ASSERT_TRUE(rows_reach(station, id, static_cast<std::size_t>(count))) << id;
    station.stop();

    const std::string out = station.out();
    EXPECT_EQ(out.find("[NET  WRITE]"), std::string::npos) << "no line per reading";
    // "[TCP] SIM_01: 600 lectures en 60 s": per board, one line for the whole minute and one for
    // the seconds left at the stop, which add up to what the board sent.
    std::map<std::string, std::vector<std::pair<long long, long long>>> lines;
    std::regex tally(R"(\[TCP\] (SIM_\d+): (\d+) lectures en (\d+) s\n)");
    for (std::sregex_iterator it(out.begin(), out.end(), tally), end; it != end; ++it)
        lines[(*it)[1]].emplace_back(std::stoll((*it)[2]), std::stoll((*it)[3]));
    ASSERT_EQ(lines.size(), 3u) << out;
    for (const auto& [id, counts] : lines) {
        SCOPED_TRACE(id);
        ASSERT_EQ(counts.size(), 2u) << out;
        EXPECT_EQ(counts[0].second, 60);
        EXPECT_GT(counts[0].first, 0);
        EXPECT_LT(counts[1].second, 60);
        EXPECT_EQ(counts[0].first + counts[1].first, sent[id]);
    }
}

TEST(SimAgainstStation, NoStationEndsByItselfWithFailure) {
    int silent_port = free_udp_port();  // nobody answers there
    ProgramRun sim = run_program({NH3_SIM_BIN, "--station", "127.0.0.1", "--disc-port", std::to_string(silent_port),
                                  "--boards", "2", "--duration", "1.5"},
                                 20s);
    EXPECT_EQ(sim.status, 1) << sim.out << sim.err;  // -1 would mean it had to be killed
    EXPECT_NE(sim.out.find("SIM_01: no answer to discovery on 127.0.0.1:" + std::to_string(silent_port)),
              std::string::npos)
        << sim.out;
    EXPECT_NE(sim.out.find("[SIM] SIM_02: 0 readings sent, never reached the station"), std::string::npos) << sim.out;
}

TEST(SimAgainstStation, EventPpmIsWhatTheSimulatorPlayed) {
    Station station;
    ASSERT_TRUE(station.wait_ready()) << station.err();
    // The README's example calibration, which the event's board answers to.
    write_file(station.data_dir() / "calibration.json",
               R"({"boards": {"SIM_01": {"points": [{"r2_ohm": 30000, "ppm": 0}, {"r2_ohm": 12000, "ppm": 25},
                  {"r2_ohm": 5000, "ppm": 100}], "t_c": 20, "rh_pct": 50, "k_t": 0.0, "k_rh": 0.0}}})");
    ProgramRun sim = run_sim(station, {"--event", "--rate", "5", "--duration", "20"});
    ASSERT_EQ(sim.status, 0) << sim.out << sim.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(sim.out, m, std::regex(R"(SIM_01 plays ammonia from t=(\d+) s)"))) << sim.out;
    const double event_at_s = std::stod(m[1]);
    ASSERT_TRUE(rows_reach(station, "SIM_01", 100));

    HttpReply r = call_handler(station.ports().dash, "on_download", {{"devs.value", {"SIM_01"}}, {"win_min.value", 5}});
    ASSERT_EQ(r.status, 200) << r.body;
    std::stringstream text(r.json()["outputs"]["download.data"]["content"].get<std::string>());
    std::string line;
    std::getline(text, line);
    ASSERT_EQ(line.substr(line.rfind(',') + 1), "nh3_ppm");
    int compared = 0;
    double highest = 0;
    while (std::getline(text, line)) {
        std::vector<std::string> f;
        std::stringstream fields(line);
        for (std::string field; std::getline(fields, field, ',');) f.push_back(field);
        ASSERT_EQ(f.size(), 11u) << line;
        // The device time counts the board's readings from its start.
        const double played = sim::event_ppm(std::stod(f[2]) / 1000.0 - event_at_s);
        // R2 carries 0.2 % of noise: about 0.1 ppm on this stretch of the curve.
        EXPECT_NEAR(std::stod(f[10]), played, 0.5) << line;
        highest = std::max(highest, played);
        ++compared;
    }
    EXPECT_EQ(compared, 100);
    EXPECT_GT(highest, 10.0);  // the rise was played and read
}

}  // namespace

namespace {

const std::vector<std::string> FOUR = {"SIM_01", "SIM_02", "SIM_03", "SIM_04"};

// A row as numbers in one text form, whatever the file's number forms ("21.50" and "21.5" alike):
// device id, PC time with a blank, then the eight numbers.
std::string same_form(const std::string& id, std::string pc, const std::vector<std::string>& numbers) {
    if (pc.size() > 10) pc[10] = ' ';
    std::string out = id + "|" + pc;
    for (const std::string& n : numbers) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "|%.17g", n.empty() ? std::nan("") : std::stod(n));
        out += buf;
    }
    return out;
}

std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> fields;
    std::stringstream in(line);
    std::string f;
    while (std::getline(in, f, ',')) fields.push_back(f);
    if (!line.empty() && line.back() == ',') fields.emplace_back();
    return fields;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// Every row of the boards' live files, in one form, sorted.
std::vector<std::string> live_readings(const Station& station, const std::vector<std::string>& ids,
                                       std::size_t skip = 0) {
    std::vector<std::string> out;
    for (const std::string& id : ids) {
        std::vector<Row> rows = live_rows(station, id);
        for (std::size_t i = skip; i < rows.size(); ++i) {
            const Row& r = rows[i];
            out.push_back(same_form(r.fields.at(9), r.fields.at(0), {r.fields.begin() + 1, r.fields.begin() + 9}));
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The rows of the view file the page offers for the selection (header "deviceId,t_pc,ts_ms,...").
std::vector<std::string> downloaded(const Station& station, const std::vector<std::string>& ids,
                                    const json& marks = nullptr) {
    HttpReply reply = call_handler(station.ports().dash, "on_download",
                                   {{"devs.value", ids}, {"win_min.value", 240}, {"clear_after_ts.data", marks}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    json out = reply.json();
    std::vector<std::string> rows;
    if (!out.is_object() || !out["outputs"].contains("download.data")) return rows;
    std::vector<std::string> lines = lines_of(out["outputs"]["download.data"]["content"].get<std::string>());
    EXPECT_EQ(lines.at(0), "deviceId,t_pc,ts_ms,freq_hz,r2_ohm,t_c,rh_pct,p_hpa,vbat,soc,nh3_ppm");
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::vector<std::string> f = split(lines[i]);
        rows.push_back(same_form(f.at(0), f.at(1), {f.begin() + 2, f.begin() + 10}));
    }
    std::sort(rows.begin(), rows.end());
    return rows;
}

// The rows of every record file of the boards ("t_pc,ts_ms,...,soc,deviceId").
std::vector<std::string> recorded(const std::filesystem::path& records, const std::vector<std::string>& ids) {
    std::vector<std::string> rows;
    for (const std::string& id : ids) {
        if (!std::filesystem::is_directory(records / id)) continue;
        for (const auto& e : std::filesystem::directory_iterator(records / id)) {
            std::vector<std::string> lines = lines_of(read_file(e.path()));
            for (std::size_t i = 1; i < lines.size(); ++i) {
                std::vector<std::string> f = split(lines[i]);
                rows.push_back(same_form(f.at(9), f.at(0), {f.begin() + 1, f.begin() + 9}));
            }
        }
    }
    std::sort(rows.begin(), rows.end());
    return rows;
}

// Recording as the page drives it: "Démarrer" switches the station's recording on, then the
// page's tick calls its step, carrying the progress on (the station does the copying).
struct Recorder {
    const Station& station;
    std::filesystem::path folder;
    json progress = json::object();

    void start() {
        HttpReply reply =
            call_handler(station.ports().dash, "toggle_record",
                         {{"rec_on.data", false}, {"rec-dir.value", folder.string()}, {"devs.value", FOUR}});
        ASSERT_EQ(reply.status, 200) << reply.body;
        ASSERT_EQ(reply.json()["outputs"]["rec_on.data"], true) << reply.body;
    }
    void step() {
        HttpReply reply = call_handler(station.ports().dash, "write_records",
                                       {{"devs.value", FOUR},
                                        {"rec_on.data", true},
                                        {"rec_last_ts.data", progress},
                                        {"rec-dir.value", folder.string()},
                                        {"clear_after_ts.data", nullptr}});
        ASSERT_EQ(reply.status, 200) << reply.body;
        progress = reply.json()["outputs"]["rec_last_ts.data"];
    }
    // Steps while the run goes on, as the page's tick does, then one more once it is over.
    ProgramRun steps_during(std::future<ProgramRun>& run, std::chrono::seconds at_most) {
        auto end = std::chrono::steady_clock::now() + at_most;
        while (run.wait_for(300ms) != std::future_status::ready && std::chrono::steady_clock::now() < end) step();
        return run.get();
    }
};

// The overview card of each board, as text.
std::map<std::string, std::string> cards(const Station& station) {
    json inputs = {{"tabs.value", "overview"},
                   {"devs.value", FOUR},
                   {"smooth.value", 1},
                   {"clear_after_ts.data", nullptr},
                   {"win_min.value", 30}};
    HttpReply reply = call_handler(station.ports().dash, "render_tab", inputs);
    EXPECT_EQ(reply.status, 200) << reply.body;
    std::map<std::string, std::string> out;
    json body = reply.json();
    if (!body.is_object()) return out;
    for (const json& card : body["outputs"]["tab-content.children"]["children"]) {
        std::string text = card.dump();
        for (const std::string& id : FOUR) {
            if (text.find("\"" + id + "\"") != std::string::npos) out[id] = text;
        }
    }
    return out;
}

// The quick start twice in a row, as a new user does it: the second run's boards start their
// clocks from 0 again, at device times the live files already hold. Every row of the live files
// is in the view download and in the records exactly once, the cards show the second run at once,
// and after "Vider la vue" a board whose clock starts again shows its new readings.
TEST(SimAgainstStation, QuickStartTwiceShowsAndRecordsEveryReadingOnce) {
    Station station;
    ASSERT_TRUE(station.wait_ready()) << station.err();
    TempDir records;
    Recorder recorder{station, records.path() / "records"};
    recorder.start();

    auto first = std::async(std::launch::async, [&] {
        return run_sim(station, {"--boards", "4", "--duration", "20"});
    });
    ProgramRun run1 = recorder.steps_during(first, 60s);
    ASSERT_EQ(run1.status, 0) << run1.out << run1.err;
    ASSERT_NE(run1.out.find("[SIM] total: 80 readings sent by 4 boards"), std::string::npos) << run1.out;
    for (const std::string& id : FOUR) ASSERT_TRUE(rows_reach(station, id, 20)) << id;
    recorder.step();

    auto second = std::async(std::launch::async, [&] {
        return run_sim(station, {"--boards", "4", "--duration", "40"}, 70s);
    });
    // As soon as every board's first reading of the second run is in its live file, the cards
    // show it: fresh, with the new values.
    for (const std::string& id : FOUR) ASSERT_TRUE(rows_reach(station, id, 21)) << id;
    std::map<std::string, std::string> shown = cards(station);
    const std::string fresh = "4px solid " + std::string(dashboard::freshness(0, 0).colour);
    for (const std::string& id : FOUR) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(shown.count(id));
        EXPECT_NE(shown[id].find(fresh), std::string::npos) << shown[id];
        // Its R2 is that of a reading of the second run (read after the card was made).
        std::vector<Row> rows = live_rows(station, id);
        bool second_run_value = false;
        for (std::size_t i = 20; i < rows.size(); ++i) {
            std::string r2 = dashboard::number_text(std::stod(rows[i].fields[3]), 2) + " \u03a9";
            second_run_value |= shown[id].find("\"" + r2) != std::string::npos;
        }
        EXPECT_TRUE(second_run_value) << shown[id];
    }
    ProgramRun run2 = recorder.steps_during(second, 90s);
    ASSERT_EQ(run2.status, 0) << run2.out << run2.err;
    ASSERT_NE(run2.out.find("[SIM] total: 160 readings sent by 4 boards"), std::string::npos) << run2.out;
    for (const std::string& id : FOUR) ASSERT_TRUE(rows_reach(station, id, 60)) << id;
    recorder.step();

    std::vector<std::string> live = live_readings(station, FOUR);
    ASSERT_EQ(live.size(), 240u);
    ASSERT_EQ(std::adjacent_find(live.begin(), live.end()), live.end()) << "two runs never send one reading twice";
    EXPECT_EQ(downloaded(station, FOUR), live) << "no row of the live files is hidden from the view";
    // The station copies on its own thread: wait (bounded) for the last rows to reach the records.
    wait_until([&] { return recorded(recorder.folder, FOUR).size() >= live.size(); }, 10s);
    EXPECT_EQ(recorded(recorder.folder, FOUR), live) << "every row recorded once";

    // "Vider la vue", then the boards start their clocks again: their new readings show.
    HttpReply cleared =
        call_handler(station.ports().dash, "on_clear", {{"btn-clear.n_clicks", 1}, {"devs.value", FOUR}});
    ASSERT_EQ(cleared.status, 200) << cleared.body;
    json marks = cleared.json()["outputs"]["clear_after_ts.data"];
    ASSERT_TRUE(marks.is_object() && marks.size() == 4u) << marks;
    EXPECT_TRUE(downloaded(station, FOUR, marks).empty());
    ProgramRun run3 = run_sim(station, {"--boards", "4", "--duration", "3", "--rate", "2"});
    ASSERT_EQ(run3.status, 0) << run3.out << run3.err;
    for (const std::string& id : FOUR) ASSERT_TRUE(rows_reach(station, id, 66)) << id;
    EXPECT_EQ(downloaded(station, FOUR, marks), live_readings(station, FOUR, 60));
}

}  // namespace
