// Recording held by the station, against the real program and the simulator: it goes on with no
// page calling anything, resumes after an orderly stop, and two pages (one reloaded) neither copy
// a reading twice nor keep each other from stopping it.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/programs.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/process.hpp"
#include "tests/support/recording_fixtures.hpp"
#include "tests/support/station.hpp"

using namespace nh3;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;
using namespace nh3::testsupport;
using nlohmann::json;

const std::vector<std::string> BOARDS = {"SIM_01", "SIM_02", "SIM_03", "SIM_04"};

// The readings of the complete data rows of a text (header left out): a live file or a record
// file, whose columns from the second to the ninth are the same.
std::vector<std::string> device_times(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = text.find('\n');
    while (pos != std::string::npos) {
        std::size_t end = text.find('\n', pos + 1);
        if (end == std::string::npos) break;
        // A reading is its device time and its measurements: the fields after `t_pc` up to `soc`.
        std::string line = text.substr(pos + 1, end - pos - 1);
        std::size_t a = line.find(',');
        std::size_t b = a;
        for (int i = 0; i < 8 && b != std::string::npos; ++i) b = line.find(',', b + 1);
        if (a != std::string::npos && b != std::string::npos) out.push_back(line.substr(a + 1, b - a - 1));
        pos = end;
    }
    return out;
}

// Every record file of a board, in name order, as one text of rows.
std::vector<std::string> recorded_times(const fs::path& records, const std::string& id) {
    std::vector<std::string> out;
    std::error_code ec;
    std::vector<fs::path> files;
    for (fs::directory_iterator it(records / id, ec), end; !ec && it != end; it.increment(ec))
        files.push_back(it->path());
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) {
        auto t = device_times(read_file(f));
        out.insert(out.end(), t.begin(), t.end());
    }
    return out;
}

// Each reading of the live file (a reading sent again counts once) stands in the records exactly once.
::testing::AssertionResult recorded_once(const Station& station, const fs::path& records, const std::string& id) {
    std::error_code ec;
    if (!fs::exists(station.live_file(id), ec)) return ::testing::AssertionFailure() << id << ": no live file";
    auto live = device_times(read_file(station.live_file(id)));
    std::set<std::string> readings(live.begin(), live.end());
    auto recorded = recorded_times(records, id);
    std::multiset<std::string> copies(recorded.begin(), recorded.end());
    for (const std::string& ts : readings) {
        if (copies.count(ts) != 1) {
            return ::testing::AssertionFailure()
                   << id << ": ts_ms=" << ts << " recorded " << copies.count(ts) << " times (" << readings.size()
                   << " readings, " << recorded.size() << " rows recorded)";
        }
    }
    if (recorded.size() != readings.size()) {
        return ::testing::AssertionFailure()
               << id << ": " << recorded.size() << " rows recorded for " << readings.size() << " readings";
    }
    return ::testing::AssertionSuccess();
}

std::string pc_time_iso_now() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

// The local PC time text of `seconds` from now.
std::string pc_time_iso_at(std::time_t seconds) {
    std::time_t at = std::time(nullptr) + seconds;
    std::tm local{};
    localtime_r(&at, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

ProgramRun run_sim(const Station& station, const std::vector<std::string>& args, std::chrono::seconds limit) {
    std::vector<std::string> argv = {NH3_SIM_BIN, "--station", "127.0.0.1", "--disc-port",
                                     std::to_string(station.ports().disc)};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, limit);
}

json call_ok(const Station& station, const std::string& handler, const json& inputs) {
    HttpReply r = call_handler(station.ports().dash, handler, inputs);
    EXPECT_EQ(r.status, 200) << handler << ": " << r.body;
    return r.status == 200 ? r.json()["outputs"] : json();
}

json start_recording(const Station& station, const fs::path& records, const std::vector<std::string>& boards) {
    return call_ok(station, "toggle_record",
                   {{"rec_on.data", false}, {"rec-dir.value", records.string()}, {"devs.value", boards}});
}

TEST(StationRecording, GoesOnWithNoPageAndRecordsEveryReadingOnce) {
    TempDir out;
    const fs::path records = out.path() / "records";
    Station station;
    ASSERT_TRUE(station.wait_ready());
    json on = start_recording(station, records, BOARDS);
    ASSERT_EQ(on["rec_on.data"], true) << on;
    ASSERT_TRUE(station.wait_for_out("[REC] d\u00e9marr\u00e9: " + records.string() + " (4 boards)")) << station.out();

    // From here no handler is called: the page is closed.
    ProgramRun sim = run_sim(station, {"--boards", "4", "--rate", "5", "--duration", "20"}, 60s);
    ASSERT_EQ(sim.status, 0) << sim.out << sim.err;
    for (const std::string& id : BOARDS) {
        EXPECT_TRUE(wait_until([&] { return bool(recorded_once(station, records, id)); }, 10s))
            << recorded_once(station, records, id);
    }
    // The state is kept in the data folder, where the board list does not see it.
    json state = json::parse(read_file(station.data_dir() / ".recording.json"));
    EXPECT_EQ(state["on"], true);
    EXPECT_EQ(state["boards"], json(BOARDS));
    json shown = call_ok(station, "write_records", {{"devs.value", BOARDS}, {"rec_on.data", false}});
    EXPECT_EQ(shown["rec_on.data"], true) << shown;
    EXPECT_NE(shown["rec-info.children"].get<std::string>().find("4 boards"), std::string::npos) << shown;
    HttpReply devices = call_handler(station.ports().dash, "refresh_devices_cb", json::object());
    EXPECT_EQ(devices.body.find(".recording"), std::string::npos) << devices.body;
}

TEST(StationRecording, AnOrderlyStopAndAStartResumeItWithNothingTwiceOrMissing) {
    TempDir out;
    const fs::path records = out.path() / "records";
    Station station;
    ASSERT_TRUE(station.wait_ready());
    ASSERT_EQ(start_recording(station, records, BOARDS)["rec_on.data"], true);

    ProgramRun first = run_sim(station, {"--boards", "4", "--rate", "5", "--duration", "4"}, 30s);
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    station.stop();  // SIGTERM: copies under way end, the state is saved
    ASSERT_NE(station.out().find("[APP] arr\u00eat"), std::string::npos) << station.out();

    // Rows that reached the live file but not the records before the stop (here written while
    // it is stopped, with PC times of now) are copied once the station is back.
    // Copies of the board's last row with new device times, so that their number forms are the
    // board's own.
    std::string text = read_file(station.live_file("SIM_01"));
    std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
    std::string after_ts = last.substr(last.find(',', last.find(',') + 1));
    std::string late;
    for (int i = 0; i < 3; ++i) late += pc_time_iso_now() + "," + std::to_string(900000 + i) + after_ts;
    {
        std::ofstream live(station.live_file("SIM_01"), std::ios::app);
        live << late;
    }
    station.restart();
    ASSERT_TRUE(station.wait_ready());
    ASSERT_TRUE(station.wait_for_out("[REC] repris: " + records.string() + " (4 boards)")) << station.out();
    ProgramRun second = run_sim(station, {"--boards", "4", "--rate", "5", "--duration", "4"}, 30s);
    ASSERT_EQ(second.status, 0) << second.out << second.err;
    for (const std::string& id : BOARDS) {
        EXPECT_TRUE(wait_until([&] { return bool(recorded_once(station, records, id)); }, 10s))
            << recorded_once(station, records, id).message();
    }
    auto times = recorded_times(records, "SIM_01");
    EXPECT_EQ(std::count_if(times.begin(), times.end(), [](const std::string& t) { return t.starts_with("900002,"); }),
              1);
}

// Rows of one board appended after rows stamped later: several connections stamped in one order
// and appended in another, then the clock set back an hour (the end of summer time, NTP). Each
// append is copied once, in the live file's order.
TEST(StationRecording, RowsAppendedAfterLaterStampedOnesAreRecordedOnce) {
    TempDir out;
    const fs::path records = out.path() / "records";
    const std::string id = "FIX_01";
    const std::time_t ago = -20 * 60;  // inside the copy window
    auto row = [&](std::time_t at, int ts) {
        return pc_time_iso_at(ago + at) + "," + std::to_string(ts) + ",1000,5000,21.5,40,1013.2,3.9,80," + id +
               ",tcp\n";
    };
    Station station(Ports::pick(), {}, true, [&](const fs::path& folder) {
        fs::create_directories(folder / "data");
        write_file(folder / "data" / ("live_" + id + ".csv"),
                   "t_pc,ts_ms,freq_hz,r2_ohm,t_c,rh_pct,p_hpa,vbat,soc,deviceId,src\n" + row(-5, 1));
    });
    ASSERT_TRUE(station.wait_ready());
    ASSERT_EQ(start_recording(station, records, {id})["rec_on.data"], true);
    ASSERT_TRUE(wait_until([&] { return recorded_times(records, id).size() == 1; }, 10s));

    struct Append {
        const char* what;
        std::vector<std::pair<std::time_t, int>> rows;  // seconds after the first and device time
    };
    const std::vector<Append> appends = {
        {"the later second first", {{1, 10}}},
        {"two seconds interleaved", {{0, 11}, {1, 12}, {0, 13}, {1, 14}}},
        {"the clock set back an hour", {{1 - 3600, 20}, {2 - 3600, 21}}},
        {"the repeated hour goes on", {{0, 30}, {3 - 3600, 22}}},
    };
    std::size_t rows = 1;
    for (const Append& a : appends) {
        std::string text;
        for (const auto& [at, ts] : a.rows) text += row(at, ts);
        {
            std::ofstream live(station.live_file(id), std::ios::app);
            live << text;
        }
        rows += a.rows.size();
        EXPECT_TRUE(wait_until([&] { return recorded_times(records, id).size() >= rows; }, 10s))
            << a.what << ": " << recorded_times(records, id).size() << " rows recorded of " << rows;
    }
    EXPECT_TRUE(recorded_once(station, records, id));
    // In the live file's order.
    auto live = device_times(read_file(station.live_file(id)));
    EXPECT_EQ(recorded_times(records, id), live);
}

// A station recording one board, whose live file starts with a row 20 minutes old, recorded
// before the constructor returns. Rows are stamped relative to that one.
struct OneBoard {
    static constexpr std::time_t AGO = -20 * 60;  // inside the copy window
    TempDir out;
    const fs::path records = out.path() / "records";
    const std::string id = "FIX_01";
    Station station;

    std::string row(std::time_t at, int ts) const {
        return pc_time_iso_at(AGO + at) + "," + std::to_string(ts) + ",1000,5000,21.5,40,1013.2,3.9,80," + id +
               ",tcp\n";
    }
    OneBoard()
        : station(Ports::pick(), {}, true, [this](const fs::path& folder) {
              fs::create_directories(folder / "data");
              write_file(folder / "data" / ("live_" + id + ".csv"), std::string(LIVE_HEADER) + "\n" + row(0, 1));
          }) {
        EXPECT_TRUE(station.wait_ready());
        EXPECT_EQ(start_recording(station, records, {id})["rec_on.data"], true);
        EXPECT_TRUE(wait_for_rows(1));
    }
    void append(const std::vector<std::pair<std::time_t, int>>& rows) const {
        std::string text;
        for (const auto& [at, ts] : rows) text += row(at, ts);
        std::ofstream live(station.live_file(id), std::ios::app);
        live << text;
    }
    bool wait_for_rows(std::size_t n) const {
        return wait_until([&] { return recorded_times(records, id).size() >= n; }, 10s);
    }
    // The device times recorded, in the records' order.
    std::vector<std::string> recorded_ts() const {
        std::vector<std::string> ts;
        for (const std::string& r : recorded_times(records, id)) ts.push_back(r.substr(0, r.find(',')));
        return ts;
    }
    json state() const { return json::parse(read_file(station.data_dir() / ".recording.json")); }
};

// Rows stamped earlier than rows recorded before them (the clock set back an hour) that reach
// the live file while nothing copies them: the station stopped, recording off, or the record
// file not writable until a stop. Once recording goes on, each is recorded once, in the live
// file's order, from the position kept in the state.
TEST(StationRecording, RowsStampedEarlierAndNotCopiedYetAreRecordedOnceInFileOrderWhenItGoesOn) {
    enum class Gap { stopped, off, not_writable };
    struct Case {
        const char* what;
        Gap gap;
    };
    const std::vector<Case> cases = {
        {"appended while the station is stopped", Gap::stopped},
        {"appended while recording is off, then a restart and \"D\u00e9marrer\"", Gap::off},
        {"not copied yet when the station stops", Gap::not_writable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OneBoard b;
        b.append({{2, 10}});
        ASSERT_TRUE(b.wait_for_rows(2));
        const fs::path file =
            b.records / b.id / (local_stamp(std::chrono::system_clock::now(), "%Y%m%d") + "_" + b.id + ".csv");
        switch (c.gap) {
            case Gap::stopped: b.station.stop(); break;
            case Gap::off: {
                json off =
                    call_ok(b.station, "toggle_record", {{"rec_on.data", true}, {"rec-dir.value", b.records.string()}});
                ASSERT_EQ(off["rec_on.data"], false);
                ASSERT_TRUE(b.station.wait_for_out("[REC] arr\u00eat\u00e9"));
                break;
            }
            case Gap::not_writable:
                // A folder where the record file goes: appends fail and are tried again.
                fs::rename(file, fs::path(file.string() + ".kept"));
                fs::create_directories(file);
                break;
        }
        b.append({{3, 11}, {1 - 3600, 20}, {2 - 3600, 21}});
        b.append({{3 - 3600, 22}});
        switch (c.gap) {
            case Gap::stopped:
            case Gap::off: b.station.restart(); break;
            case Gap::not_writable:
                b.station.stop();
                fs::remove(file);
                fs::rename(fs::path(file.string() + ".kept"), file);
                b.station.restart();
                break;
        }
        ASSERT_TRUE(b.station.wait_ready());
        if (c.gap == Gap::off) {
            ASSERT_EQ(start_recording(b.station, b.records, {b.id})["rec_on.data"], true);
        } else {
            ASSERT_TRUE(b.station.wait_for_out("[REC] repris: ")) << b.station.out();
        }
        EXPECT_TRUE(b.wait_for_rows(6)) << b.recorded_ts().size() << " rows recorded\n" << b.station.out();
        EXPECT_TRUE(recorded_once(b.station, b.records, b.id));
        EXPECT_EQ(recorded_times(b.records, b.id), device_times(read_file(b.station.live_file(b.id))));
        EXPECT_EQ(b.station.out().find("reprise par heure PC"), std::string::npos) << b.station.out();
        EXPECT_TRUE(b.state()["positions"][b.id].is_string()) << b.state();
    }
}

// Without a position the live file still holds (a state written before positions were kept, a
// live file replaced while the station was stopped), recording goes on by PC time after the
// progress, as the first copy of a board does, and says so. It keeps a position from then on.
TEST(StationRecording, WithoutAPositionTheFileHoldsItGoesOnByPcTimeAndSaysSo) {
    struct Case {
        const char* what;
        bool replace;  // else the positions are taken out of the state
        std::vector<std::pair<std::time_t, int>> rows;
        std::vector<std::string> recorded;
        const char* said;
    };
    const std::vector<Case> cases = {
        {"a state of an earlier version, progress only",
         false,
         {{3, 11}, {1 - 3600, 20}},
         {"1", "10", "11"},
         "FIX_01 (sans position)"},
        {"a live file replaced",
         true,
         {{-3600, 50}, {3, 51}},
         {"1", "10", "51"},
         "FIX_01 (fichier live remplac\u00e9)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OneBoard b;
        b.append({{2, 10}});
        ASSERT_TRUE(b.wait_for_rows(2));
        b.station.stop();
        const json before = b.state()["positions"][b.id];
        ASSERT_TRUE(before.is_string()) << b.state();
        if (c.replace) {
            std::string text = std::string(LIVE_HEADER) + "\n";
            for (const auto& [at, ts] : c.rows) text += b.row(at, ts);
            const fs::path live = b.station.live_file(b.id);
            write_file(live.string() + ".new", text);
            fs::rename(live.string() + ".new", live);
        } else {
            json state = b.state();
            state.erase("positions");
            write_file(b.station.data_dir() / ".recording.json", state.dump(1));
            b.append(c.rows);
        }
        b.station.restart();
        ASSERT_TRUE(b.station.wait_ready());
        ASSERT_TRUE(b.station.wait_for_out(std::string("[REC] reprise par heure PC: ") + c.said)) << b.station.out();
        EXPECT_TRUE(b.wait_for_rows(c.recorded.size()));
        EXPECT_EQ(b.recorded_ts(), c.recorded);

        // From then on it goes on from the position: a row stamped earlier still is recorded.
        ASSERT_TRUE(wait_until([&] {
            json now = b.state()["positions"];
            return now.contains(b.id) && now[b.id] != before;
        })) << b.state();
        b.station.stop();
        b.append({{4 - 7200, 60}});
        b.station.restart();
        ASSERT_TRUE(b.station.wait_ready());
        std::vector<std::string> then = c.recorded;
        then.push_back("60");
        EXPECT_TRUE(b.wait_for_rows(then.size())) << b.station.out();
        EXPECT_EQ(b.recorded_ts(), then);
        EXPECT_EQ(b.station.out().find("reprise par heure PC"), std::string::npos) << b.station.out();
    }
}

// A first copy from the history that cannot be written (a file where the board's folder goes) is
// tried again: once the folder can be made, the rows written before "Démarrer" are recorded once,
// before the rows that came after.
TEST(StationRecording, AFirstCopyThatFailsIsTriedAgainAndRecordsEveryReadingOnce) {
    TempDir out;
    const fs::path records = out.path() / "records";
    const std::string id = "FIX_01";
    auto row = [&](std::time_t at, int ts) {
        return pc_time_iso_at(at - 20 * 60) + "," + std::to_string(ts) + ",1000,5000,21.5,40,1013.2,3.9,80," + id +
               ",tcp\n";
    };
    Station station(Ports::pick(), {}, true, [&](const fs::path& folder) {
        fs::create_directories(folder / "data");
        write_file(folder / "data" / ("live_" + id + ".csv"), std::string(LIVE_HEADER) + "\n" + row(0, 1) + row(1, 2));
    });
    ASSERT_TRUE(station.wait_ready());
    fs::create_directories(records);
    write_file(records / id, "in the way");
    ASSERT_EQ(start_recording(station, records, {id})["rec_on.data"], true);
    ASSERT_TRUE(station.wait_for_out("[REC] copie impossible, nouvel essai: " + id)) << station.out();
    fs::remove(records / id);
    {
        std::ofstream live(station.live_file(id), std::ios::app);
        live << row(2, 3);
    }
    EXPECT_TRUE(wait_until([&] { return recorded_times(records, id).size() >= 3; }, 10s))
        << recorded_times(records, id).size() << " rows recorded\n"
        << station.out();
    EXPECT_TRUE(recorded_once(station, records, id));
    EXPECT_EQ(recorded_times(records, id), device_times(read_file(station.live_file(id))));
}

TEST(StationRecording, TwoPagesAndAReloadCopyNothingTwiceAndEitherStopsIt) {
    TempDir out;
    const fs::path records = out.path() / "records";
    Station station;
    ASSERT_TRUE(station.wait_ready());
    const std::vector<std::string> mine = {"SIM_01", "SIM_02"}, theirs = {"SIM_03"};
    // Page A starts it for its two boards; page B, open elsewhere with another selection, ticks.
    ASSERT_EQ(start_recording(station, records, mine)["rec_on.data"], true);
    auto tick = [&](const std::vector<std::string>& devs, const json& sent) {
        return call_ok(station, "write_records",
                       {{"devs.value", devs},
                        {"rec_on.data", false},
                        {"rec_last_ts.data", json::object()},
                        {"rec-dir.value", records.string()},
                        {"rec_sel.data", sent}});
    };
    std::thread sim_thread([&] { run_sim(station, {"--boards", "4", "--rate", "5", "--duration", "6"}, 30s); });
    json b = tick(theirs, nullptr);  // B opens: it changes nothing by being there
    EXPECT_EQ(b["rec_on.data"], true) << "B shows the station's state: " << b;
    EXPECT_EQ(b["rec_sel.data"], json(theirs));
    json a = tick(mine, nullptr);  // A reloads
    EXPECT_EQ(a["rec_on.data"], true);
    for (int i = 0; i < 3; ++i) {
        tick(theirs, theirs);
        tick(mine, mine);
        std::this_thread::sleep_for(300ms);  // the pages' ticks, a few times a second
    }
    sim_thread.join();
    json state = json::parse(read_file(station.data_dir() / ".recording.json"));
    EXPECT_EQ(state["boards"], json(mine)) << "no page changed its selection";
    for (const std::string& id : mine) {
        EXPECT_TRUE(wait_until([&] { return bool(recorded_once(station, records, id)); }, 10s))
            << recorded_once(station, records, id);
    }
    EXPECT_TRUE(recorded_times(records, "SIM_03").empty());

    // B changes its selection: the station records B's boards from now on.
    tick({"SIM_03", "SIM_04"}, theirs);
    state = json::parse(read_file(station.data_dir() / ".recording.json"));
    EXPECT_EQ(state["boards"], json({"SIM_03", "SIM_04"}));

    // "Arrêter" on B stops it for A too.
    json stopped = call_ok(station, "toggle_record", {{"rec_on.data", true}, {"rec-dir.value", records.string()}});
    EXPECT_EQ(stopped["rec_on.data"], false);
    ASSERT_TRUE(station.wait_for_out("[REC] arr\u00eat\u00e9")) << station.out();
    a = call_ok(
        station, "write_records",
        {{"devs.value", mine}, {"rec_on.data", true}, {"rec-dir.value", records.string()}, {"rec_sel.data", mine}});
    EXPECT_EQ(a["rec_on.data"], false);
    EXPECT_EQ(a["rec-state.children"], "\u23f9\ufe0f idle");
}

}  // namespace
