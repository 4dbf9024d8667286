// The download's rows read from the live files in pieces give the same text as the view step's
// joined rows (what the download was made of when it held the rows kept in memory), over files
// with the faults live files meet: window edges, a torn last line, bad rows, readings sent again,
// a clock set back, several boards with their own kinds and marks, smoothing across pieces, NH3.
// Beyond the rows kept, the window's rows still all come, from the file.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "access/calibration_store.hpp"
#include "access/csv_text.hpp"
#include "access/live_state.hpp"
#include "access/live_tail.hpp"
#include "access/loading.hpp"
#include "access/view.hpp"
#include "access/window_rows.hpp"
#include "core/clock.hpp"
#include "core/live_layout.hpp"
#include "tests/support/live_data.hpp"

using namespace nh3;

namespace {

namespace fs = std::filesystem;

const std::vector<std::string> COLUMNS = {"deviceId", "t_pc",  "ts_ms", "freq_hz", "r2_ohm", "t_c",
                                          "rh_pct",   "p_hpa", "vbat",  "soc",     "nh3_ppm"};
const std::string HEADER = std::string(core::LIVE_HEADER) + "\n";

// Now, for every case: a fixed local time.
const core::TimePoint NOW = std::chrono::system_clock::from_time_t(1'773'144'000);  // March 2026

// The live-file PC time `seconds` before now.
std::string ago(long long seconds) {
    std::string t = access::pc_time_text(access::local_datetime(NOW) - seconds * 1'000'000);
    t[10] = 'T';
    return t;
}

// A row as the intake writes it, `seconds` before now.
std::string row(long long seconds, const std::string& ts, const std::string& r2 = "1000", const std::string& t = "21.5",
                const std::string& id = "B") {
    return ago(seconds) + "," + ts + ",10000," + r2 + "," + t + ",40,1010.25,3.9,80," + id + ",ws\n";
}

// The rows of a board every `step` seconds from `from` seconds ago down to `to`.
std::string rows_every(long long from, long long to, long long step, long long first_ts) {
    std::string text;
    for (long long s = from, ts = first_ts; s >= to; s -= step, ++ts) {
        text += row(s, std::to_string(ts), std::to_string(1000 + ts % 7), std::to_string(20 + ts % 3) + ".5");
    }
    return text;
}

struct Case {
    std::string name;
    std::map<std::string, std::string> files;  // id -> live-file text
    std::vector<std::string> ids;
    double window_minutes = 30;
    long long smooth = 1;
    access::ClearMarks marks;
};

// What the view step's rows give (the reference): header and lines.
std::string from_kept_rows(const std::vector<std::string>& ids, const access::ViewSpec& view) {
    access::TablePtr t = access::shape_rows(ids, view).table;
    if (t->empty()) return "<no rows>";
    std::string out = access::csv_header(COLUMNS);
    access::append_csv_rows(out, *t, COLUMNS);
    return out;
}

// The same read from the files `piece` rows at a time (the files a few rows at a time with it).
std::string from_files(const std::vector<std::string>& ids, const access::ViewSpec& view, std::size_t piece) {
    std::shared_ptr<access::WindowRows> rows =
        access::open_window_rows(ids, view, piece < 1000 ? piece * 60 : access::WINDOW_PIECE_BYTES);
    if (!rows) return "<read whole>";
    if (access::window_rows_done(*rows)) return "<no rows>";
    std::string out = access::csv_header(COLUMNS);
    while (!access::window_rows_done(*rows)) {
        access::Table t = access::next_window_rows(*rows, piece);
        EXPECT_LE(t.rows, piece);
        access::append_csv_rows(out, t, COLUMNS);
    }
    return out;
}

class WindowRows : public ::testing::Test {
protected:
    void SetUp() override { access::forget_live_states(); }
    void TearDown() override {
        access::set_kept_rows_limit(core::MAX_POINTS);
        access::forget_live_states();
    }
    void write(const std::string& id, const std::string& text) {
        std::ofstream(dir_.path() / ("live_" + id + ".csv"), std::ios::binary) << text;
    }
    access::ViewSpec view_of(const Case& c) {
        access::ViewSpec view;
        view.window_minutes = c.window_minutes;
        view.smooth = c.smooth;
        view.clear = c.marks;
        return view;
    }

    testsupport::OwnDataDir dir_;
    core::ClockOverride clock_{[] { return NOW; }};
};

TEST_F(WindowRows, EqualTheViewStepsRowsOverFaultyFiles) {
    // Rows every 10 s over three hours; the seek has well over a probe's bytes to pass.
    const std::string hours = HEADER + rows_every(3 * 3600, 0, 10, 1000);
    // The clock set back 80 minutes at 90 minutes ago: the rows of 170 to 90 minutes ago come in
    // the file before rows of 170 minutes ago on.
    const std::string set_back = HEADER + rows_every(3 * 3600, 90 * 60, 10, 1) + rows_every(170 * 60, 0, 10, 5000);
    // Written out of order by a few seconds, and a copy of a reading sent again later.
    const std::string shuffled =
        HEADER + row(100, "1") + row(90, "2") + row(95, "3") + row(80, "4") + row(70, "2") + row(60, "5", "1001");
    const std::string faulty = HEADER + row(31 * 60, "1") + row(30 * 60, "2") + row(30 * 60 - 1, "3") + ago(50) +
                               ",4,10000,1000,21.5,40,1010.25,3.9,80,B,ws,extra\n" +           // a field too many
                               "yesterday,5,10000,1000,21.5,40,1010.25,3.9,80,B,ws\n" +        // PC time not a date
                               ",6,10000,1000,21.5,40,1010.25,3.9,80,B,ws\n" +                 // no PC time
                               row(40, "7", "abc") +                                           // not a number
                               ago(30) + ",8,10000,1000\n" +                                   // fields missing
                               ago(25) + ",9,10000,1000,21.5,40,1010.25,3.9,80,B,\"w,s\"\n" +  // a quoted field
                               row(0, "10") + row(-5, "11") +                                  // now, and ahead
                               ago(0) + ",12,10000,1000";                                      // torn last line
    const std::string real_ts = HEADER + row(100, "5") + row(50, "") + row(10, "7.5");
    const std::string no_pressure = "t_pc,ts_ms,freq_hz,r2_ohm,t_c,rh_pct,vbat,soc,deviceId,src\n" + ago(120) +
                                    ",1,9000,2000,22,,3.7,60,C,ws\n" + ago(20) + ",2,9000,2000,22,41,3.7,60,C,ws\n";

    std::vector<Case> cases = {
        {"the window's edges", {{"A", hours}}, {"A"}, 30, 1, {}},
        {"a long window", {{"A", hours}}, {"A"}, 100, 1, {}},
        {"the whole history", {{"A", hours}}, {"A"}, 1e12, 1, {}},
        {"a clock set back 80 minutes", {{"A", set_back}}, {"A"}, 150, 1, {}},
        {"a clock set back, a short window", {{"A", set_back}}, {"A"}, 30, 1, {}},
        {"rows out of order and a copy", {{"A", shuffled}}, {"A"}, 5, 1, {}},
        {"bad rows and a torn last line", {{"A", faulty}}, {"A"}, 30, 1, {}},
        {"boards joined with their kinds",
         {{"A", hours}, {"B", real_ts}, {"C", no_pressure}},
         {"C", "A", "NONE", "B"},
         5,
         1,
         {}},
        {"boards smoothed across pieces",
         {{"A", hours}, {"B", real_ts}, {"C", no_pressure}},
         {"A", "B", "C"},
         5,
         3,
         {}},
        {"a board smoothed over 20", {{"A", set_back}}, {"A"}, 160, 20, {}},
        {"device-time marks",
         {{"A", hours}, {"B", real_ts}},
         {"A", "B"},
         10,
         1,
         access::ClearMarks::same_for({"A", "B"}, 1055)},
        {"nothing in the window", {{"A", hours}}, {"A"}, 1, 1, access::ClearMarks::same_for({"A"}, 1'000'000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        access::forget_live_states();
        for (const auto& [id, text] : c.files) write(id, text);
        const access::ViewSpec view = view_of(c);
        const std::string expected = from_kept_rows(c.ids, view);
        EXPECT_EQ(expected == "<no rows>", c.name == "nothing in the window") << expected;
        for (std::size_t piece : {7u, 100'000u}) EXPECT_EQ(from_files(c.ids, view, piece), expected) << piece;
        for (const auto& [id, text] : c.files) fs::remove(dir_.path() / ("live_" + id + ".csv"));
    }
}

TEST_F(WindowRows, MarksOfReadingsReceivedHideTheSameRows) {
    // The mark taken at the press holds the latest second's readings; rows after it in that
    // second, and later, show.
    write("A", HEADER + rows_every(600, 100, 10, 1) + row(99, "900") + row(99, "901"));
    access::ClearMarks marks;
    marks.by_board["A"] = *access::clear_mark_of(*access::load_data_for("A"));
    write("A", HEADER + rows_every(600, 100, 10, 1) + row(99, "900") + row(99, "901") + row(99, "902") +
                   rows_every(98, 0, 7, 2000));
    access::forget_live_states();
    access::ViewSpec view;
    view.window_minutes = 30;
    view.clear = marks;
    const std::string expected = from_kept_rows({"A"}, view);
    EXPECT_NE(expected.find(",902,"), std::string::npos);
    EXPECT_EQ(expected.find(",901,"), std::string::npos);
    EXPECT_EQ(from_files({"A"}, view, 5), expected);
}

TEST_F(WindowRows, NH3OfCalibratedBoardsRawAndSmoothed) {
    std::ofstream(dir_.path() / "calibration.json") << R"({"boards": {"A": {"points": [{"r2_ohm": 30000, "ppm": 0},
        {"r2_ohm": 1000, "ppm": 25}, {"r2_ohm": 500, "ppm": 100}], "t_c": 20, "rh_pct": 50, "k_t": -0.01,
        "k_rh": 0.002}}})";
    access::load_calibration_file();
    write("A", HEADER + rows_every(900, 0, 5, 1));
    write("B", HEADER + rows_every(800, 0, 9, 1));
    for (long long smooth : {1, 4}) {
        access::ViewSpec view;
        view.window_minutes = 10;
        view.smooth = smooth;
        const std::string expected = from_kept_rows({"A", "B"}, view);
        std::size_t a_rows = 0;
        for (std::size_t at = 0, nl; (nl = expected.find('\n', at)) != std::string::npos; at = nl + 1) {
            if (expected.compare(at, 2, "A,") != 0) continue;
            ++a_rows;
            EXPECT_NE(expected[nl - 1], ',') << "a row of A without its NH3";
        }
        EXPECT_GT(a_rows, 100u);
        EXPECT_EQ(from_files({"A", "B"}, view, 11), expected) << smooth;
    }
    fs::remove(dir_.path() / "calibration.json");
    access::load_calibration_file();
}

TEST_F(WindowRows, TheWholeWindowComesBeyondTheRowsKept) {
    write("A", HEADER + rows_every(3 * 3600, 0, 10, 1000));
    access::ViewSpec view;
    view.window_minutes = 120;
    const std::string all = from_kept_rows({"A"}, view);
    // A board that keeps 50 rows in memory: the view step's rows stop there, the file's do not.
    access::set_kept_rows_limit(50);
    const std::string kept = from_kept_rows({"A"}, view);
    EXPECT_LT(kept.size(), all.size() / 10);
    EXPECT_EQ(from_files({"A"}, view, 64), all);
}

TEST_F(WindowRows, FilesReadWholeAtEveryCallAreLeftToTheViewStep) {
    write("A", "ts_ms,r2_ohm,deviceId\n1,1000,A\n");  // no PC time
    access::ViewSpec view;
    EXPECT_EQ(from_files({"A"}, view, 10), "<read whole>");
}

}  // namespace
