// Forwarding's cursors written on the saver's own thread: the state folder ends as the sending
// thread's own writes left it (each cursor saved in turn, the way it was done before), a file's
// cursors never go back on the disk, and a cursor that cannot be written waits for the folder.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "forward/cursor_saver.hpp"
#include "forward/cursor_store.hpp"
#include "tests/support/station.hpp"

using namespace nh3;

namespace {

namespace fs = std::filesystem;
using namespace nh3::forward;
using namespace std::chrono_literals;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::wait_until;

struct Post {
    std::string file;
    std::uint64_t offset;
    std::string tail;
};

// A cursor's bytes from before its offset, as long as they are read back (CURSOR_TAIL of them).
std::string tail_of(char c) { return std::string(CURSOR_TAIL, c); }

// Every file of a folder with its bytes.
std::map<std::string, std::string> contents(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        files[entry.path().filename().string()] = read_file(entry.path());
    }
    return files;
}

// What the saver is told to write, and what the sending thread's own saves left, one after the
// other in the same order.
TEST(ForwardCursorSaver, TheStateFolderEndsAsSavingEachCursorInTurnLeftIt) {
    const std::vector<std::pair<std::string, std::vector<Post>>> cases = {
        {"one cursor", {{"live_A.csv", 120, "9,10523.4,12345.678,21.5,ws\n"}}},
        {"the latest of a file's cursors",
         {{"live_A.csv", 120, "first\n"}, {"live_A.csv", 240, "second\n"}, {"live_A.csv", 360, "third\n"}}},
        {"a file started again from its start after a longer cursor",
         {{"live_A.csv", 5000, "rows before\n"}, {"live_A.csv", 0, ""}}},
        {"several files, interleaved",
         {{"live_A.csv", 70, "a1\n"},
          {"live_B.csv", 80, "b1\n"},
          {"live_A.csv", 140, "a2\n"},
          {"live_C.csv", 0, ""},
          {"live_B.csv", 160, "b2\n"}}},
    };
    for (const auto& [what, posts] : cases) {
        SCOPED_TRACE(what);
        TempDir saved_in_turn, saved_by_saver;
        for (const Post& p : posts) ASSERT_TRUE(save_cursor(saved_in_turn.path(), p.file, Cursor{p.offset, p.tail}));
        std::vector<std::string> logged;
        {
            CursorSaver saver(saved_by_saver.path(), [&](const std::string& line) { logged.push_back(line); });
            for (const Post& p : posts) saver.post(p.file, Cursor{p.offset, p.tail});
            saver.finish();
        }
        EXPECT_EQ(contents(saved_by_saver.path()), contents(saved_in_turn.path()));
        EXPECT_TRUE(logged.empty());
    }
}

// One thread hands in a file's cursors one after the other while another reads the disk: what it
// reads never goes back, and the last one handed in is there at the end.
TEST(ForwardCursorSaver, AFilesCursorNeverGoesBackOnTheDisk) {
    constexpr std::uint64_t FIRST = CURSOR_TAIL, LAST = FIRST + 3000;
    TempDir state;
    CursorSaver saver(state.path(), [](const std::string&) {});
    std::atomic<bool> done{false};
    std::uint64_t seen = 0, went_back_to = 0;
    bool went_back = false;
    std::thread reader([&] {
        while (!done.load()) {
            auto c = load_cursor(state.path(), "live_A.csv");
            if (!c) continue;
            if (c->offset < seen && !went_back) {
                went_back = true;
                went_back_to = c->offset;
            }
            seen = std::max(seen, c->offset);
        }
    });
    std::size_t written = 0;
    for (std::uint64_t offset = FIRST; offset <= LAST; ++offset) {
        saver.post("live_A.csv", Cursor{offset, tail_of('x')});
        // Now and then the saver catches up, so that many of them reach the disk.
        if (offset % 100 == 0 && wait_until([&] { return saver.idle(); })) ++written;
    }
    saver.finish();
    done = true;
    reader.join();
    EXPECT_EQ(written, (LAST - FIRST + 1) / 100);
    EXPECT_FALSE(went_back) << "read " << went_back_to << " after " << seen;
    auto last = load_cursor(state.path(), "live_A.csv");
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->offset, LAST);
}

// A folder that is not there: the failure is said (the file and the folder named), the cursor is
// tried again without being handed in again and is written once the folder is back; a newer cursor
// handed in meanwhile is the one written.
TEST(ForwardCursorSaver, ACursorThatCannotBeWrittenIsSaidAndWrittenOnceTheFolderIsBack) {
    TempDir data;
    const fs::path state = data.path() / ".forward";
    std::mutex lock;
    std::vector<std::string> logged;
    auto lines = [&] {
        std::lock_guard hold(lock);
        return logged;
    };
    CursorSaver saver(
        state,
        [&](const std::string& line) {
            std::lock_guard hold(lock);
            logged.push_back(line);
        },
        10ms);
    saver.post("live_A.csv", Cursor{100, tail_of('o')});
    ASSERT_TRUE(wait_until([&] { return !lines().empty(); }));
    EXPECT_NE(lines()[0].find("live_A.csv"), std::string::npos) << lines()[0];
    EXPECT_NE(lines()[0].find(state.string()), std::string::npos) << lines()[0];
    EXPECT_FALSE(saver.idle());

    saver.post("live_A.csv", Cursor{200, tail_of('n')});
    fs::create_directories(state);
    ASSERT_TRUE(wait_until([&] { return saver.idle(); }));
    auto written = load_cursor(state, "live_A.csv");
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(written->offset, 200u);
    EXPECT_EQ(written->tail, tail_of('n'));
    EXPECT_EQ(lines().size(), 1u) << "said once a minute while it fails";
}

// The end writes what was handed in before it; what comes after it is not written.
TEST(ForwardCursorSaver, TheEndWritesWhatWasHandedInBeforeIt) {
    TempDir state;
    CursorSaver saver(state.path(), [](const std::string&) {});
    for (int board = 0; board < 200; ++board) {
        saver.post("live_" + std::to_string(board) + ".csv",
                   Cursor{100 + static_cast<std::uint64_t>(board), tail_of('t')}, false);
    }
    saver.wake();
    saver.finish();
    for (int board = 0; board < 200; ++board) {
        auto c = load_cursor(state.path(), "live_" + std::to_string(board) + ".csv");
        ASSERT_TRUE(c.has_value()) << board;
        EXPECT_EQ(c->offset, 100 + static_cast<std::uint64_t>(board));
    }
    saver.post("live_late.csv", Cursor{100, tail_of('t')});
    EXPECT_FALSE(fs::exists(state.path() / "live_late.csv.cursor"));
}

}  // namespace
