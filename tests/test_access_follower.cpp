// The follower of the live files: rows cut once, handed to every subscriber in file order, each
// at its own pace, through appends, lines still being written, and files that shrink, are
// replaced, deleted and made again, or appear.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "access/follower.hpp"
#include "access/live_reader.hpp"
#include "access/live_tail.hpp"
#include "core/live_growth.hpp"
#include "core/live_layout.hpp"
#include "core/settings.hpp"
#include "tests/support/station.hpp"

using namespace nh3;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::wait_until;
using testsupport::write_file;

const std::string HEADER = std::string(core::LIVE_HEADER) + "\n";

std::string row(int ts, const std::string& id = "E") {
    return "2025-03-14T09:26:" + std::to_string(10 + ts % 50) + "," + std::to_string(ts) + ",10000,1000,21.5,,,,," +
           id + ",ws\n";
}

// ---- The cutter ----------------------------------------------------------------------------------

struct Cut {
    std::vector<access::CutRow> rows;
    std::size_t used = 0;
};

Cut cut(const std::string& bytes, bool eof) {
    Cut out;
    access::LiveReader reader;
    reader.cut_rows = &out.rows;
    reader.set_header(std::vector<std::string>(core::LIVE_COLUMNS.begin(), core::LIVE_COLUMNS.end()));
    out.used = reader.feed(bytes.data(), bytes.data() + bytes.size(), eof);
    return out;
}

TEST(FollowerCutter, RowsEndAtALineEndOutsideQuotes) {
    struct Case {
        std::string bytes;
        std::vector<std::vector<std::string>> rows;  // the first fields of each row cut
        std::size_t used;                            // where the next read goes on
    };
    const Case cases[] = {
        {"a,b\nc", {{"a", "b"}}, 4},
        {"a,b\r\nc", {{"a", "b"}}, 5},
        {"a,b", {}, 0},  // still being written
        {"", {}, 0},
        {"\n", {}, 1},  // a blank line is no row
        {" \t\r\n", {}, 4},
        {"a,\"x\ny\",b\nz", {{"a", "x\ny", "b"}}, 10},  // a line end inside a quoted field
        {"a,\"x\ny", {}, 0},                            // the quoted field is not closed yet
        {"a,\"x\"\"y\",b\n", {{"a", "x\"y", "b"}}, 11},
        {"a,\"x\"", {}, 0},                 // a quote at the end: "" or closing, not known yet
        {"a,b\"c\nd", {{"a", "b\"c"}}, 6},  // a quote inside a field is an ordinary character
        {"a,,b\n", {{"a", "", "b"}}, 5},
        {"\"x,y\",\"say \"\"hi\"\"\",z\n", {{"x,y", "say \"hi\"", "z"}}, 21},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        Cut got = cut(c.bytes, false);
        EXPECT_EQ(got.used, c.used);
        ASSERT_EQ(got.rows.size(), c.rows.size());
        for (std::size_t i = 0; i < c.rows.size(); ++i) {
            EXPECT_EQ(got.rows[i].end, c.used);
            EXPECT_EQ(got.rows[i].fields, c.rows[i]);
        }
    }
}

// ---- Subscribers through file events --------------------------------------------------------------

// Every row a subscriber was handed, per file, with the generation it came in.
struct Collected {
    std::mutex lock;
    struct Got {
        std::uint64_t generation;
        std::uint64_t begin;
        std::vector<std::string> fields;
    };
    std::map<std::string, std::vector<Got>> rows;

    void take(const access::FollowedRows& b) {
        std::lock_guard guard(lock);
        std::uint64_t begin = b.begin;
        for (const access::FollowedRow& r : b.rows) {
            rows[b.file_name].push_back(Got{b.generation, begin, r.fields});
            begin = r.end;
        }
    }
    // The rows of the latest generation of a file, each once (a subscriber is handed each row once).
    std::vector<std::vector<std::string>> latest(const std::string& file) {
        std::lock_guard guard(lock);
        std::vector<std::vector<std::string>> out;
        auto it = rows.find(file);
        if (it == rows.end() || it->second.empty()) return out;
        std::uint64_t generation = it->second.back().generation;
        for (const Got& g : it->second) {
            if (g.generation == generation) out.push_back(g.fields);
        }
        return out;
    }
};

// The rows of the whole file, read at once.
std::vector<std::vector<std::string>> whole_file_rows(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    access::LiveReader reader;
    std::vector<access::CutRow> rows;
    reader.cut_rows = &rows;
    reader.feed(text.data(), text.data() + text.size(), false);
    std::vector<std::vector<std::string>> out;
    for (const access::CutRow& r : rows) out.push_back(r.fields);
    return out;
}

void append(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out << text;
}

struct FollowerFixture : ::testing::Test {
    TempDir dir;
    Collected a, b;
    access::SubscriptionPtr sa, sb;

    void SetUp() override {
        core::settings_at_start().DATA_DIR = dir.path();
        access::forget_live_states();
        access::start_follower();
        sa = access::run_subscriber({"a", nullptr}, [this](const access::FollowedRows& r) { a.take(r); });
        sb = access::run_subscriber({"b", nullptr}, [this](const access::FollowedRows& r) { b.take(r); });
    }
    void TearDown() override {
        access::stop_subscriber(sa);
        access::stop_subscriber(sb);
        access::stop_follower();
        access::forget_live_states();
    }
    fs::path live(const std::string& id) const { return dir.path() / core::live_file_name(id); }
    // What the intake does after an append.
    static void poke(const std::string& id) { core::live_file_grew(core::live_file_name(id)); }
    // Both subscribers hold exactly the whole file's rows (of its latest generation).
    bool caught_up(const std::string& id) {
        auto whole = whole_file_rows(live(id));
        return a.latest(core::live_file_name(id)) == whole && b.latest(core::live_file_name(id)) == whole;
    }
};

TEST_F(FollowerFixture, SubscribersHoldTheWholeFileThroughEveryFileEvent) {
    using Step = std::function<void(const fs::path&)>;
    struct Case {
        const char* name;
        std::vector<Step> steps;  // each followed by the intake's poke, then compared
    };
    const Case cases[] = {
        {"append",
         {[](const fs::path& f) { write_file(f, HEADER + row(1) + row(2)); },
          [](const fs::path& f) { append(f, row(3) + row(4)); }}},
        {"a line completed later",
         {[](const fs::path& f) { write_file(f, HEADER + row(1) + "2025-03-14T09:26:53,2,100"); },
          [](const fs::path& f) { append(f, "00,1000,21.5,,,,,E,ws\n"); }}},
        {"shrink",
         {[](const fs::path& f) { write_file(f, HEADER + row(1) + row(2) + row(3)); },
          [](const fs::path& f) {
              fs::resize_file(f, HEADER.size() + row(1).size());
              append(f, row(9));
          }}},
        {"replaced by a rename",
         {[](const fs::path& f) { write_file(f, HEADER + row(1) + row(2)); },
          [](const fs::path& f) {
              write_file(f.string() + ".tmp", HEADER + row(7));
              fs::rename(f.string() + ".tmp", f);
          }}},
        {"deleted and made again",
         {[](const fs::path& f) { write_file(f, HEADER + row(1) + row(2)); }, [](const fs::path& f) { fs::remove(f); },
          [](const fs::path& f) { write_file(f, HEADER + row(5)); }}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "E" + std::to_string(n++);  // a file of its own that appears
        for (const Step& step : c.steps) {
            step(live(id));
            poke(id);
            if (!fs::exists(live(id))) continue;  // gone: nothing to compare with
            ASSERT_TRUE(wait_until([&] { return caught_up(id); }))
                << "a holds " << a.latest(core::live_file_name(id)).size() << ", b "
                << b.latest(core::live_file_name(id)).size() << ", the file " << whole_file_rows(live(id)).size();
        }
    }
}

TEST_F(FollowerFixture, EachRowIsHandedOnceInFileOrder) {
    write_file(live("O"), HEADER);
    poke("O");
    for (int i = 0; i < 200; ++i) {
        append(live("O"), row(i, "O"));
        if (i % 7 == 0) poke("O");  // several appends per poke, as when the follower is busy
    }
    poke("O");
    ASSERT_TRUE(wait_until([&] { return caught_up("O"); }));
    std::lock_guard guard(a.lock);
    const auto& got = a.rows["live_O.csv"];
    ASSERT_EQ(got.size(), 200u);
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].fields[1], std::to_string(i));
}

// Rows are read by bytes: a take of short rows must still hand no more than it was asked for (a
// subscriber sizes its window by it), and the takes together hand every row once, in order.
TEST_F(FollowerFixture, ATakeHandsNoMoreRowsThanAskedEvenWhenTheyAreShort) {
    const int total = 3000;
    std::string text = HEADER;
    for (int i = 0; i < total; ++i) text += "2025-03-14T09:26:10," + std::to_string(i) + ",,,,,,,,S,ws\n";
    write_file(live("S"), text);
    poke("S");
    ASSERT_TRUE(wait_until([&] { return a.latest(core::live_file_name("S")).size() == std::size_t{total}; }));
    for (const std::size_t asked : {std::size_t{1}, std::size_t{7}, std::size_t{1024}}) {
        SCOPED_TRACE(asked);
        access::SubscriptionPtr s = access::subscribe({"pull", nullptr});
        std::vector<std::string> got;
        const auto until = std::chrono::steady_clock::now() + 30s;
        for (int turn = 0; turn < 2 * total && got.size() < std::size_t{total}; ++turn) {
            if (std::chrono::steady_clock::now() > until) break;
            std::size_t handed = 0;
            for (const access::FollowedRows& batch : access::take_rows(s, asked)) {
                handed += batch.rows.size();
                for (const access::FollowedRow& r : batch.rows) got.push_back(r.fields[1]);
            }
            ASSERT_LE(handed, asked);
            if (handed == 0) access::wait_for_rows(s, 100ms);
        }
        access::unsubscribe(s);
        ASSERT_EQ(got.size(), std::size_t{total});
        for (int i = 0; i < total; ++i) ASSERT_EQ(got[static_cast<std::size_t>(i)], std::to_string(i));
    }
}

// The files already there when the follower starts are taken up on several threads at once, some
// from their saved states and some read whole: each is followed, and its subscribers get all of
// its rows once, in order.
TEST(Follower, FilesThereAtItsStartAreEachFollowedWhole) {
    TempDir dir;
    core::settings_at_start().DATA_DIR = dir.path();
    access::forget_live_states();
    std::vector<std::string> ids;
    for (int f = 0; f < 9; ++f) {
        const std::string id = "START" + std::to_string(f);
        ids.push_back(id);
        std::string text = HEADER;
        for (int i = 0; i < 300 + 40 * f; ++i) text += row(1000 * f + i, id);
        write_file(dir.path() / core::live_file_name(id), text);
        if (f % 3 != 0) (void)access::follow_tail(dir.path() / core::live_file_name(id));  // a state to save
    }
    ASSERT_EQ(access::save_live_states(false), 0u);
    access::forget_live_states();  // as at a start: states saved for two files in three
    for (std::size_t f = 0; f < ids.size(); f += 2) append(dir.path() / core::live_file_name(ids[f]), row(999, ids[f]));

    Collected got;
    auto s = access::run_subscriber({"all", nullptr}, [&](const access::FollowedRows& r) { got.take(r); });
    access::start_follower();
    for (const std::string& id : ids) {
        SCOPED_TRACE(id);
        const fs::path file = dir.path() / core::live_file_name(id);
        EXPECT_TRUE(wait_until([&] { return got.latest(core::live_file_name(id)) == whole_file_rows(file); }))
            << got.latest(core::live_file_name(id)).size() << " rows of " << whole_file_rows(file).size();
    }
    access::stop_subscriber(s);
    access::stop_follower();
    access::forget_live_states();
}

TEST(Follower, ASleepingSubscriberDelaysNeitherTheWritesNorAnotherSubscriber) {
    TempDir dir;
    core::settings_at_start().DATA_DIR = dir.path();
    access::forget_live_states();
    access::start_follower();
    const fs::path file = dir.path() / "live_S.csv";
    write_file(file, HEADER);
    core::live_file_grew("live_S.csv");

    std::atomic<bool> asleep{false};
    std::atomic<int> slow_rows{0}, fast_rows{0};
    auto slow = access::run_subscriber({"slow", nullptr}, [&](const access::FollowedRows& r) {
        asleep = true;
        std::this_thread::sleep_for(5s);
        slow_rows += static_cast<int>(r.rows.size());
        asleep = false;
    });
    auto fast = access::run_subscriber(
        {"fast", nullptr}, [&](const access::FollowedRows& r) { fast_rows += static_cast<int>(r.rows.size()); });

    append(file, row(0, "S"));
    core::live_file_grew("live_S.csv");
    ASSERT_TRUE(wait_until([&] { return asleep.load(); }));
    // While the slow one sleeps: every write goes through, and the other one takes every row.
    for (int i = 1; i < 100; ++i) {
        append(file, row(i, "S"));
        core::live_file_grew("live_S.csv");
    }
    ASSERT_TRUE(wait_until([&] { return fast_rows.load() == 100; }, 4s));
    EXPECT_TRUE(asleep.load()) << "the other subscriber waited for the sleeping one";
    EXPECT_EQ(slow_rows.load(), 0);
    // The sleeper catches up afterwards, with every row.
    ASSERT_TRUE(wait_until([&] { return slow_rows.load() == 100; }, 30s));

    access::stop_subscriber(slow);
    access::stop_subscriber(fast);
    access::stop_follower();
    access::forget_live_states();
}

TEST(Follower, ACopyOfAReadingIsMarkedAsSuch) {
    TempDir dir;
    core::settings_at_start().DATA_DIR = dir.path();
    access::forget_live_states();
    access::start_follower();
    std::mutex lock;
    std::vector<bool> fresh;
    auto s = access::run_subscriber({"fresh", nullptr}, [&](const access::FollowedRows& r) {
        std::lock_guard guard(lock);
        for (const access::FollowedRow& x : r.rows) fresh.push_back(x.fresh);
    });
    const fs::path file = dir.path() / "live_C.csv";
    // The third row is the first one sent again; before a restart of the follower and after.
    write_file(file, HEADER + row(1, "C") + row(2, "C"));
    core::live_file_grew("live_C.csv");
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard guard(lock);
        return fresh.size() == 2;
    }));
    append(file, row(1, "C") + row(3, "C"));
    core::live_file_grew("live_C.csv");
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard guard(lock);
        return fresh.size() == 4;
    }));
    {
        std::lock_guard guard(lock);
        EXPECT_EQ(fresh, (std::vector<bool>{true, true, false, true}));
    }
    access::stop_subscriber(s);
    access::stop_follower();
    access::forget_live_states();
}

}  // namespace
