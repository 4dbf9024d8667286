// The boards' derived state saved in the data folder and taken up at a start, and the whole read
// cut into parts on every core: both must answer exactly what a serial whole read of the live
// file answers, or (a saved state that does not match its file) be dropped with a log line.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "access/live_state.hpp"
#include "access/live_tail.hpp"
#include "access/parallel_read.hpp"
#include "access/saved_state.hpp"
#include "core/log.hpp"
#include "tests/support/live_data.hpp"
#include "tests/support/station.hpp"

using namespace nh3;
using namespace nh3::testsupport;

namespace {

namespace fs = std::filesystem;

// Eleven columns, in the order `row` fills them: nine from its format string, then the id and
// `tcp`. The cases below that break a row on purpose count on this order.
const std::string HEADER = "t_pc,ts_ms,freq_hz,r2_ohm,t_c,rh_pct,p_hpa,vbat,soc,deviceId,src\n";
// Used both in the rows and in the name of the live file, so the fixture's file is
// `live_KEEP.csv`.
const std::string ID = "KEEP";

// One row of the board at second `i` of a day, with the given line end.
std::string row(int i, std::string_view end = "\n", std::string_view id = ID) {
    // Holds only the nine fields made from `i`, under 100 characters for the seconds used here.
    // The id and the line end are added outside it, so a longer `end` cannot be cut off.
    char line[200];
    // Row 600 reads `2026-03-01T00:10:00,600000,1018.0,10600,20.00,40.0,1013.2,3.9,80,`. The
    // values repeat with different periods (97, 1013, 300, 50), so a row lost or swapped shows in
    // more than its time. The day has one digit after the zero, so `i` must stay under nine days,
    // 777600.
    std::snprintf(line, sizeof line, "2026-03-0%dT%02d:%02d:%02d,%d,%.1f,%d,%.2f,%.1f,1013.2,3.9,80,", 1 + i / 86400,
                  i / 3600 % 24, i / 60 % 60, i % 60, 1000 * i, 1000.0 + i % 97, 10000 + i % 1013,
                  20.0 + (i % 300) / 100.0, 40.0 + (i % 50) / 10.0);
    return std::string(line) + std::string(id) + ",tcp" + std::string(end);
}

// Seconds `from` up to but not including `to`, so `rows(0, 300)` followed by `rows(300, 600)` has
// no gap and no repeat.
std::string rows(int from, int to, std::string_view end = "\n") {
    std::string text;
    for (int i = from; i < to; ++i) text += row(i, end);
    return text;
}

// What a file's state answers, everything a later answer is made of: the stored rows, the count
// of older readings, the buckets, and where the tail ends.
struct Snapshot {
    access::Table table;
    // Filled only when there is a history; a state that answers with a plain table leaves these
    // two at 0 and `buckets` empty.
    std::size_t older = 0, parsed = 0;
    std::string buckets;
    std::uint64_t end = 0;
    bool has_history = false;
};

// Buckets written as text so that two states compare with one string comparison and a difference
// can be read. Each step gives a line with its `dropped_before`, then one line per bucket: start,
// number of readings, and `count:min:mean:max` for each cell. Floating-point values come out with
// six decimals, so a smaller difference does not show.
std::string buckets_text(const access::BoardBuckets& b) {
    std::string out;
    for (const access::BucketSeries& s : b.steps) {
        out += "step " + std::to_string(s.dropped_before) + "\n";
        for (const access::Bucket& k : s.buckets) {
            out += std::to_string(k.start) + " " + std::to_string(k.readings);
            for (const access::BucketCell& c : k.cells) {
                out += " " + std::to_string(c.count) + ":" + std::to_string(c.min) + ":" + std::to_string(c.mean) +
                       ":" + std::to_string(c.max);
            }
            out += "\n";
        }
    }
    return out;
}

// Asks for the state the way a view does, so the first call after `forget_live_states` makes it
// afresh and a later call carries on from what is in memory. Callers choose which of the two they
// test by forgetting or not.
Snapshot snapshot(const fs::path& file, const std::string& id) {
    Snapshot s;
    {
        access::LiveView view = access::live_view(file, id);
        if (view.history != nullptr) {
            const access::History& h = *view.history;
            s.has_history = true;
            // The whole range of stored rows, from 0 to `stored()`, so a row missing or added at
            // either end shows.
            s.table = access::history_table(h, id, 0, h.stored());
            s.older = h.older_rows;
            s.parsed = h.parsed_rows;
            s.buckets = buckets_text(h.buckets);
        } else if (view.table) {
            s.table = *view.table;
        }
    }
    // Asked after the block above has let go of the view; the end is part of the comparison
    // because the next read goes on from there.
    s.end = access::tail_end(file).end;
    return s;
}

// Empty when both are equal, else the first thing that differs. `has_history` comes first, since
// the counts and buckets mean something only when both sides have one.
std::string difference(const Snapshot& a, const Snapshot& b) {
    if (a.has_history != b.has_history) return "history";
    // Qualified because the `difference` being defined here hides the one for tables.
    if (std::string d = testsupport::difference(a.table, b.table); !d.empty()) return d;
    if (a.older != b.older) return "older rows " + std::to_string(a.older) + " vs " + std::to_string(b.older);
    if (a.parsed != b.parsed) return "parsed rows";
    if (a.buckets != b.buckets) return "buckets";
    if (a.end != b.end) return "end " + std::to_string(a.end) + " vs " + std::to_string(b.end);
    return {};
}

// The file read whole, serially, with no saved state: the reference.
Snapshot whole_read(const fs::path& file, const std::string& id) {
    // Kept so that the caller's part size is back at the end: the tests call this in the middle of
    // their loops over sizes.
    const std::size_t parts = access::parallel_part_bytes();
    // 2^40 bytes, far more than a test file holds, so the read is never cut.
    access::set_parallel_part_bytes(std::size_t{1} << 40);
    std::error_code ec;
    const fs::path saved = access::saved_state_path(file);
    const fs::path aside = saved.string() + ".aside";
    // Moved aside rather than deleted, so that later steps still find it. A file with no saved
    // state makes this fail, which `ec` takes without throwing.
    fs::rename(saved, aside, ec);
    access::forget_live_states();
    Snapshot s = snapshot(file, id);
    // Leaves nothing of the reference read in memory, so the caller's next snapshot starts from
    // the files. It also drops the state the caller was following: take that snapshot before
    // calling this.
    access::forget_live_states();
    fs::rename(aside, saved, ec);
    access::set_parallel_part_bytes(parts);
    return s;
}

// The log lines written while `action` runs.
std::string logged(const std::function<void()>& action) {
    ::testing::internal::CaptureStdout();
    action();
    // Before the capture ends, so that lines still waiting to be written are in the text returned.
    core::flush_log();
    return ::testing::internal::GetCapturedStdout();
}

// Both limits are settings of the whole process and outlive a test, so they are read when the
// fixture is built, before a test body changes them, and put back in `TearDown`. States are
// forgotten at both ends, so that none passes from one test to the next.
class SavedState : public ::testing::Test {
protected:
    void SetUp() override { access::forget_live_states(); }
    void TearDown() override {
        access::set_parallel_part_bytes(DEFAULT_PARTS);
        access::set_kept_rows_limit(KEPT);
        access::forget_live_states();
    }
    fs::path live() const { return data.path() / ("live_" + ID + ".csv"); }
    OwnDataDir data;
    const std::size_t DEFAULT_PARTS = access::parallel_part_bytes();
    const std::size_t KEPT = access::kept_rows_limit();
};

// ---- The whole read cut into parts ------------------------------------------------------------

struct PartsCase {
    const char* name;
    std::string text;
};

TEST_F(SavedState, ReadInPartsEqualsSerialRead) {
    // Few kept rows: the older history (reading keys only) is crossed by the parts too.
    access::set_kept_rows_limit(150);
    // Row 500 loses its last four characters, `tcp` and the line end, and gets the same field in
    // quotes with a line end inside. A part that starts after that inner line end would start in
    // the middle of a row.
    const std::string quoted_line_end = row(500).substr(0, row(500).size() - 4) + "\"t\ncp\"\n";
    std::string copies;  // readings sent again, some with earlier PC times
    for (int i = 0; i < 300; ++i) copies += row(i % 2 == 0 ? i : 300 - i);
    const std::vector<PartsCase> cases = {
        {"plain rows", HEADER + rows(0, 600)},
        {"torn last line", HEADER + rows(0, 600) + row(600).substr(0, 30)},
        {"CRLF line ends", HEADER + rows(0, 600, "\r\n")},
        {"a torn quoted row in the middle",
         HEADER + rows(0, 300) + "2026-03-01T00:05:00,\"unclosed\n" + rows(300, 600)},
        {"bad rows: too many fields, not numbers, reals among integers",
         HEADER + rows(0, 200) + row(200, ",x,y\n") + "2026-03-01T00:04:00,abc,1.5,oops,,,,,,KEEP,tcp\n" +
             rows(201, 400) + "2026-03-01T00:09:00,9000.5,1,2,3,4,5,6,7.5,KEEP,tcp\n" + rows(400, 600)},
        {"a quoted field across a line end", HEADER + rows(0, 400) + quoted_line_end + rows(501, 700)},
        {"readings sent again", HEADER + copies + rows(300, 600)},
        {"blank lines and no final line end",
         HEADER + rows(0, 200) + "\n  \n" + rows(200, 400) + "\r\n" + row(400, "")},
    };
    for (const PartsCase& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(live(), c.text);
        const Snapshot serial = whole_read(live(), ID);
        // These rows take 69 to 74 bytes with their line end. A part of 64 is shorter than a row,
        // 97 ends inside the second row, and 4096 takes about 55 rows.
        for (std::size_t part : {64u, 97u, 4096u}) {
            SCOPED_TRACE(part);
            access::set_parallel_part_bytes(part);
            // Without this the state already in memory would answer, and the new part size would
            // not be tried.
            access::forget_live_states();
            EXPECT_EQ(difference(snapshot(live(), ID), serial), "");
        }
        // Two empty results would be equal too; this makes sure the comparison was about rows.
        EXPECT_GT(serial.table.rows, 0u);
    }

    // A file replaced while followed is read whole again, in parts, as a fresh serial read reads it.
    access::set_parallel_part_bytes(64);
    access::forget_live_states();
    write_file(live(), HEADER + rows(0, 500));
    (void)snapshot(live(), ID);
    const fs::path other = data.path() / "other.csv";
    write_file(other, HEADER + rows(1000, 1400));
    fs::rename(other, live());
    const Snapshot replaced = snapshot(live(), ID);
    // `replaced` is taken in its own statement above because `whole_read` forgets the followed
    // state.
    EXPECT_EQ(difference(replaced, whole_read(live(), ID)), "");
}

// ---- The saved state ---------------------------------------------------------------------------

struct SavedCase {
    const char* name;
    std::function<void(const fs::path& live, const fs::path& saved)> change;  // while "stopped"
    const char* logged;  // "repris" when used, else the reason it is dropped
};

// The byte always changes: `1` becomes `2`, and anything else, a line end included, becomes `1`.
// `at` must be below the file's size.
void flip_byte(const fs::path& file, std::uint64_t at) {
    std::string text = read_file(file);
    text[at] = text[at] == '1' ? '2' : '1';
    write_file(file, text);  // in place: the same file, the same length
}

TEST_F(SavedState, UsedWhenItMatchesItsFileDroppedOtherwise) {
    access::set_kept_rows_limit(200);
    const std::vector<SavedCase> cases = {
        {"nothing appended", [](const fs::path&, const fs::path&) {}, "\u00e9tat repris, 0 octets"},
        {"rows appended", [](const fs::path& f, const fs::path&) { write_file(f, read_file(f) + rows(900, 1300)); },
         "\u00e9tat repris"},
        {"a torn row appended, then rows",
         [](const fs::path& f, const fs::path&) {
             // The unclosed quote lies after the saved part, so the state still matches its file
             // and only the reading on from it meets the torn row.
             write_file(f, read_file(f) + "2026-03-01T09:00:00,\"torn\n" + rows(900, 950));
         },
         "\u00e9tat repris"},
        {"edited by hand in the middle, same length",
         [](const fs::path& f, const fs::path&) { flip_byte(f, fs::file_size(f) / 2); }, "fichier modifi\u00e9"},
        {"a row inserted by hand",
         [](const fs::path& f, const fs::path&) {
             std::string text = read_file(f);
             // Goes in just after a line end, so the rows around it stay whole and those after it
             // only move.
             text.insert(text.find('\n', text.size() / 3) + 1, row(5000));
             write_file(f, text);
         },
         "fichier modifi\u00e9"},
        {"shorter", [](const fs::path& f, const fs::path&) { fs::resize_file(f, fs::file_size(f) - 500); },
         "fichier plus court"},
        {"replaced by a copy",
         [](const fs::path& f, const fs::path&) {
             fs::path copy = f.string() + ".copy";
             fs::copy_file(f, copy);
             // The bytes and the name are the same as before, but it is another file on disk, and
             // that alone must drop the state.
             fs::rename(copy, f);
         },
         "autre fichier"},
        {"saved by another version",
         [](const fs::path&, const fs::path& s) {
             std::string bytes = read_file(s);
             bytes[8] = static_cast<char>(bytes[8] + 1);  // the version follows the magic
             write_file(s, bytes);
         },
         "version"},
        {"damaged", [](const fs::path&, const fs::path& s) { flip_byte(s, fs::file_size(s) - 3); }, "damaged"},
        {"cut short", [](const fs::path&, const fs::path& s) { fs::resize_file(s, fs::file_size(s) / 2); }, "damaged"},
        {"kept rows changed since", [](const fs::path&, const fs::path&) { access::set_kept_rows_limit(300); },
         "lignes gard\u00e9es"},
    };
    // Rows appended since the save are read in parts too when they are many: tiny parts here.
    for (const std::size_t part : {DEFAULT_PARTS, std::size_t{64}})
        for (const SavedCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", parts of " + std::to_string(part) + " bytes");
            access::set_parallel_part_bytes(part);
            // Set again for each case, because the last one leaves the limit at 300.
            access::set_kept_rows_limit(200);
            std::error_code ec;
            // Clears what the case before left, perhaps damaged, so that this case's first read
            // cannot take it up.
            fs::remove_all(data.path() / ".state", ec);
            write_file(live(), HEADER + rows(0, 900));
            access::forget_live_states();
            (void)snapshot(live(), ID);
            ASSERT_EQ(access::save_live_states(false), 0u);
            const fs::path saved = access::saved_state_path(live());
            // The changes to the saved file need one to work on, and a case that expects a drop
            // needs something to drop.
            ASSERT_TRUE(fs::exists(saved));
            access::forget_live_states();  // the station stopped

            c.change(live(), saved);
            Snapshot started;
            // The saved state is looked at on the first read after forgetting, so the read itself
            // has to run inside the capture.
            std::string log = logged([&] { started = snapshot(live(), ID); });
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
            if (std::string_view(c.logged).find("repris") == std::string_view::npos) {
                EXPECT_NE(log.find("\u00e9cart\u00e9"), std::string::npos) << log;
            }
            // Whether the state was used or dropped, the answer must be the same; the log lines
            // above only tell which way it went.
            EXPECT_EQ(difference(started, whole_read(live(), ID)), "");
        }
}

// ---- Killed at random while rows stream in ------------------------------------------------------

TEST(SavedStateStation, KilledWhileRowsStreamThenStarted) {
    Station station(Ports::pick(), {{"NH3_STATE_SAVE_S", "1"}, {"NH3_LOG_READINGS", "0"}});
    ASSERT_TRUE(station.wait_ready()) << station.err();
    const unsigned seed = std::random_device{}();
    // Shown when a check fails, so that the same kill times can be drawn again.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> kill_after_ms(1100, 2600);
    OwnDataDir unused;  // restores the data folder setting at the end
    // Points this process at the station's folder, so that the snapshots below read the files the
    // station wrote.
    core::settings_at_start().DATA_DIR = station.data_dir();
    const fs::path live = station.live_file("KILL");
    // Runs on across the rounds, so no device time comes twice and each round adds new readings.
    int ts = 0;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int fd = connect_tcp(station.ports().tcp);
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kill_after_ms(random));
        while (std::chrono::steady_clock::now() < until) {
            std::string burst;
            // Twenty readings, then a pause of at least 5 ms: at most 4000 readings a second.
            for (int i = 0; i < 20; ++i, ++ts) {
                burst += "{\"deviceId\":\"KILL\",\"ts_ms\":" + std::to_string(ts) +
                         ",\"r2_ohm\":" + std::to_string(10000 + ts % 97) + ",\"t_c\":21.5}\n";
            }
            send_all(fd, burst);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        station.kill_hard();  // no save at the stop
        close_fd(fd);

        // The state as a start finds it: used and equal to a whole read, or dropped.
        access::forget_live_states();
        Snapshot started;
        std::string log = logged([&] { started = snapshot(live, "KILL"); });
        const bool had_state = fs::exists(access::saved_state_path(live));
        if (had_state) {
            // Either outcome is right after a kill at a random moment; what may not happen is
            // silence about a saved state that is there.
            EXPECT_TRUE(log.find("\u00e9tat repris") != std::string::npos ||
                        log.find("\u00e9cart\u00e9") != std::string::npos)
                << log;
        }
        // `whole_read` puts the saved state back in its place, so the restart below finds the same
        // file the kill left.
        EXPECT_EQ(difference(started, whole_read(live, "KILL")), "");
        EXPECT_GT(started.table.rows, 0u);

        station.restart({{"NH3_STATE_SAVE_S", "1"}, {"NH3_LOG_READINGS", "0"}});
        ASSERT_TRUE(station.wait_ready()) << station.err();
        if (had_state) {
            // The text stops at the word for the state, so it matches without saying whether the
            // state was used.
            EXPECT_TRUE(station.wait_for_out("live_KILL.csv: \u00e9tat")) << station.out();
        }
    }
    // This test does not use the fixture, so no `TearDown` does it.
    access::forget_live_states();
}

}  // namespace
