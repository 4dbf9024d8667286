// Cursors of forwarding: saved in one step, read back, and checked against the live file they
// were taken from.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "access/catalogue.hpp"
#include "core/settings.hpp"
#include "forward/cursor_store.hpp"
#include "tests/support/station.hpp"

using namespace nh3;

namespace {

namespace fs = std::filesystem;
using namespace nh3::forward;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// 65 bytes with the line end. Each row below takes 38, so the offsets in these tests are 65 after
// the header, 103 after one row and 141 after two.
const std::string HEADER = "t_pc,ts_ms,freq_hz,r2_ohm,t_c,rh_pct,p_hpa,vbat,soc,deviceId,src\n";
const std::string ROW1 = "2025-03-14T09:26:53,1,,,21.5,,,,,A,ws\n";
const std::string ROW2 = "2025-03-14T09:26:54,2,,,21.6,,,,,A,ws\n";

// A fresh data folder for each test. The constructor creates the state folder up front, so tests
// can write damaged cursor files there directly.
struct Folder {
    TempDir dir;
    fs::path live() const { return dir.path() / "live_A.csv"; }
    fs::path state() const { return state_dir(dir.path()); }
    Folder() { fs::create_directories(state()); }
};

TEST(ForwardCursors, SavedCursorReadsBackAndFitsItsFileAsItGrows) {
    Folder f;
    write_file(f.live(), HEADER + ROW1);
    auto c = cursor_at(f.live(), HEADER.size() + ROW1.size());
    ASSERT_TRUE(c.has_value());
    // The tail is the last CURSOR_TAIL bytes before offset 103. The subtraction is unsigned, so
    // this holds only while CURSOR_TAIL is at most 103.
    EXPECT_EQ(c->tail, (HEADER + ROW1).substr(HEADER.size() + ROW1.size() - CURSOR_TAIL));
    ASSERT_TRUE(save_cursor(f.state(), "live_A.csv", *c));
    auto back = load_cursor(f.state(), "live_A.csv");
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->offset, c->offset);
    EXPECT_EQ(back->tail, c->tail);
    // Nothing but the cursor is left in the state folder.
    std::size_t entries = 0;
    // A leftover temporary file from saving would make this count 2.
    for ([[maybe_unused]] auto& e : fs::directory_iterator(f.state())) ++entries;
    EXPECT_EQ(entries, 1u);

    // The file is written anew with the same first 103 bytes, so the fit must depend on the
    // content before the offset, not on the file's length staying equal.
    write_file(f.live(), HEADER + ROW1 + ROW2);
    EXPECT_TRUE(cursor_fits(f.live(), *back)) << "rows appended after the cursor";

    // A cursor near the start keeps the few bytes there are.
    auto early = cursor_at(f.live(), 4);
    ASSERT_TRUE(early.has_value());
    EXPECT_EQ(early->tail, "t_pc");
    // Saving again under the same name replaces the earlier cursor.
    ASSERT_TRUE(save_cursor(f.state(), "live_A.csv", *early));
    EXPECT_EQ(load_cursor(f.state(), "live_A.csv")->tail, "t_pc");
}

TEST(ForwardCursors, ShrunkOrReplacedFileNoLongerFits) {
    Folder f;
    write_file(f.live(), HEADER + ROW1 + ROW2);
    auto c = cursor_at(f.live(), HEADER.size() + ROW1.size() + ROW2.size());
    ASSERT_TRUE(c.has_value());
    EXPECT_TRUE(cursor_fits(f.live(), *c));

    write_file(f.live(), HEADER + ROW1);
    EXPECT_FALSE(cursor_fits(f.live(), *c)) << "shrunk";

    // Replaced by a file as long, with other rows.
    std::string other = ROW2;
    // Index 20 follows the 19-character time and its comma, so ts_ms turns from 2 to 9 and the
    // length stays 141. The changed byte lies 18 bytes before the end, so the tail must reach at
    // least that far back to show it.
    other[20] = '9';
    write_file(f.live(), HEADER + ROW1 + other);
    EXPECT_FALSE(cursor_fits(f.live(), *c)) << "replaced";

    fs::remove(f.live());
    EXPECT_FALSE(cursor_fits(f.live(), *c)) << "removed";
    EXPECT_TRUE(cursor_fits(f.live(), Cursor{})) << "the start always fits";
}

TEST(ForwardCursors, DamagedCursorFilesReadAsNone) {
    Folder f;
    // In order: empty, no tail, blank tail, offset not a number, half a hex pair, not hex, a
    // 3-byte tail before offset 2, and a 2-byte tail too short for offset 40.
    const char* damaged[] = {"", "12", "12 \n", "x 00\n", "12 0\n", "12 zz\n", "2 616263\n", "40 6162\n"};
    for (const char* text : damaged) {
        write_file(f.state() / "live_A.csv.cursor", text);
        EXPECT_FALSE(load_cursor(f.state(), "live_A.csv").has_value()) << "'" << text << "'";
    }
    write_file(f.state() / "live_A.csv.cursor", "3 616263\n");
    auto ok = load_cursor(f.state(), "live_A.csv");
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->tail, "abc");
    EXPECT_FALSE(load_cursor(f.state(), "live_B.csv").has_value()) << "no cursor file";
}

TEST(ForwardCursors, EndOfLastLineLeavesARowBeingWritten) {
    Folder f;
    // The unfinished row has no line end, so the answer stays at 103 and forwarding from there
    // would not split the row.
    write_file(f.live(), HEADER + ROW1 + "2025-03-14T09:26:54,2,");
    EXPECT_EQ(end_of_last_line(f.live()), HEADER.size() + ROW1.size());
    write_file(f.live(), HEADER);
    EXPECT_EQ(end_of_last_line(f.live()), HEADER.size());
    write_file(f.live(), "");
    EXPECT_EQ(end_of_last_line(f.live()), 0u);
    // A long row: the line end is found beyond one read.
    write_file(f.live(), HEADER + std::string(10000, 'x'));
    EXPECT_EQ(end_of_last_line(f.live()), HEADER.size());
}

TEST(ForwardCursors, StartedMark) {
    Folder f;
    // The state folder already exists here, so its presence alone must not count as started.
    EXPECT_FALSE(is_started(f.state()));
    ASSERT_TRUE(mark_started(f.state()));
    EXPECT_TRUE(is_started(f.state()));
}

TEST(ForwardCursors, StateFolderStaysOutOfTheBoardList) {
    Folder f;
    write_file(f.live(), HEADER + ROW1);
    auto c = cursor_at(f.live(), HEADER.size() + ROW1.size());
    ASSERT_TRUE(c && save_cursor(f.state(), "live_A.csv", *c));
    ASSERT_TRUE(mark_started(f.state()));
    core::settings_at_start().DATA_DIR = f.dir.path();
    // The cursor's name also begins with live_A.csv, yet board A must be listed once and nothing
    // else.
    EXPECT_EQ(nh3::access::list_devices(), std::vector<std::string>{"A"});
}

}  // namespace
