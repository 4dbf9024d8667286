// Record files in-process: the records folder text, progress texts, the header step and the
// appends (whole or not at all, one header and whole lines under concurrent steps).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "access/reading_key.hpp"
#include "access/table.hpp"
#include "core/live_layout.hpp"
#include "recording/recording.hpp"
#include "tests/support/file_size_limit.hpp"
#include "tests/support/recording_fixtures.hpp"
#include "tests/support/station.hpp"

using namespace nh3;

namespace {

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

const std::string HEADER = "t_pc,ts_ms,freq_hz,r2_ohm,t_c,rh_pct,p_hpa,vbat,soc,deviceId\n";

// Sets HOME for the scope of a test, restoring the value it had.
class HomeVariable {
public:
    explicit HomeVariable(const char* value) {
        if (const char* old = std::getenv("HOME")) old_ = old;
        if (value) {
            setenv("HOME", value, 1);
        } else {
            unsetenv("HOME");
        }
    }
    ~HomeVariable() {
        if (old_) {
            setenv("HOME", old_->c_str(), 1);
        } else {
            unsetenv("HOME");
        }
    }

private:
    std::optional<std::string> old_;
};

TEST(RecordsFolder, TextToPath) {
    HomeVariable home("/home/op/");
    struct Case {
        std::optional<std::string> text;
        std::string path;
    };
    for (const Case& c : std::vector<Case>{
             {std::nullopt, "."},
             {"", "."},
             {"rec", "rec"},
             {"./a/../b/", "./a/../b/"},  // not made absolute nor tidied
             {"/abs/rec", "/abs/rec"},
             {"~", "/home/op"},
             {"~/", "/home/op/"},
             {"~/rec/x", "/home/op/rec/x"},
             {"~root", "/root"},
             {"~root/rec", "/root/rec"},
             {"a/~/b", "a/~/b"},  // a tilde only counts at the start
         }) {
        EXPECT_EQ(recording::records_folder(c.text).string(), c.path) << c.text.value_or("<absent>");
    }
}

TEST(RecordsFolder, HomeOfRootOrUnsetVariable) {
    {
        HomeVariable home("/");
        EXPECT_EQ(recording::records_folder("~").string(), "/");
        EXPECT_EQ(recording::records_folder("~/r").string(), "/r");
    }
    {
        // Without HOME the user database names the current user's home.
        HomeVariable home(nullptr);
        EXPECT_FALSE(recording::records_folder("~").empty());
    }
}

TEST(RecordsFolder, UnknownUserFailsTheCall) {
    EXPECT_THROW(recording::records_folder("~no_such_user_nh3x"), recording::UnknownUser);
    EXPECT_THROW(recording::records_folder("~no_such_user_nh3x/rec"), recording::UnknownUser);
    EXPECT_THROW(recording::toggle_record(false, "~no_such_user_nh3x"), recording::UnknownUser);
}

// The state line of the records button pressed to stop with `typed`, as a user without special
// rights gets it:
// root writes anywhere, so as root the button is pressed in a child that runs as nobody.
std::string state_as_plain_user(const std::string& typed) {
    if (::geteuid() != 0) return recording::toggle_record(true, typed).state;
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "no pipe";
    pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        std::string state = ::setgid(65534) == 0 && ::setuid(65534) == 0 ? recording::toggle_record(true, typed).state
                                                                         : std::string("could not become nobody");
        ssize_t ignored = ::write(pipe_fds[1], state.data(), state.size());
        (void)ignored;
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string state;
    char buf[512];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) state.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return state;
}

TEST(RecordsFolder, AFolderThatCannotBeWrittenSaysSoAndABadNameStaysInvalid) {
    TempDir dir;
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    const fs::path locked = dir.path() / "locked";
    fs::create_directories(locked);
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    const fs::path file = dir.path() / "file";
    write_file(file, "x");
    const fs::path open = dir.path() / "open";
    fs::create_directories(open);
    fs::permissions(open, fs::perms::all);
    struct Case {
        std::string typed;
        std::string state;
    } cases[] = {
        {locked.string(), "\u274c dossier non inscriptible: " + locked.string() + " (permission refus\u00e9e)"},
        {(locked / "new").string(),
         "\u274c dossier non inscriptible: " + (locked / "new").string() + " (permission refus\u00e9e)"},
        {file.string(), "\u274c dossier invalide: " + file.string()},
        {(open / "new").string(), "\u23f9\ufe0f idle"},
    };
    for (const Case& c : cases) EXPECT_EQ(state_as_plain_user(c.typed), c.state) << c.typed;
}

TEST(Progress, ParsesTheFormTheStepWrites) {
    using nh3::access::make_datetime;
    struct Case {
        std::string text;
        std::optional<std::int64_t> value;
    };
    for (const Case& c : std::vector<Case>{
             {"2025-03-14 09:26:53", make_datetime(2025, 3, 14, 9, 26, 53)},
             {"2024-02-29 23:59:59", make_datetime(2024, 2, 29, 23, 59, 59)},
             {"2025-03-14 09:26:53.5", make_datetime(2025, 3, 14, 9, 26, 53, 500000)},
             {"2025-03-14 09:26:53.000123", make_datetime(2025, 3, 14, 9, 26, 53, 123)},
             {"2025-03-14T09:26:53", std::nullopt},
             {"2025-03-14 09:26", std::nullopt},
             {"2025-03-14 24:00:00", std::nullopt},
             {"2023-02-29 10:00:00", std::nullopt},
             {"2025-03-14 09:26:53.", std::nullopt},
             {"2025-03-14 09:26:53.1234567", std::nullopt},
             {"2025-03-14 09:26:53x", std::nullopt},
             {"", std::nullopt},
         }) {
        EXPECT_EQ(recording::parse_progress(c.text), c.value) << c.text;
    }
}

TEST(RecordFileName, DateOfTheStepThenId) {
    std::tm tm{};
    tm.tm_year = 2025 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 4;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    auto when = std::chrono::system_clock::from_time_t(std::mktime(&tm));
    EXPECT_EQ(recording::record_file_name("ESP32_A", when), "20250304_ESP32_A.csv");
}

TEST(RecordHeader, WrittenIntoAMissingOrEmptyFileOnly) {
    TempDir tmp;
    fs::path missing = tmp.path() / "missing.csv";
    fs::path empty = tmp.path() / "empty.csv";
    fs::path full = tmp.path() / "full.csv";
    write_file(empty, "");
    write_file(full, "x\n");
    for (const fs::path& f : {missing, empty, full}) EXPECT_TRUE(recording::ensure_record_header(f)) << f;
    EXPECT_EQ(read_file(missing), HEADER);
    EXPECT_EQ(read_file(empty), HEADER);
    EXPECT_EQ(read_file(full), "x\n");
    EXPECT_TRUE(recording::ensure_record_header(missing));
    EXPECT_EQ(read_file(missing), HEADER);

    EXPECT_FALSE(recording::ensure_record_header(tmp.path() / "no-folder" / "f.csv"));
    EXPECT_FALSE(recording::ensure_record_header(full / "below-a-file.csv"));
}

TEST(RecordAppend, FailedAttemptsPauseAndLeaveNothing) {
    TempDir tmp;
    fs::path folder = tmp.path() / "is-a-folder.csv";
    fs::create_directories(folder);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(recording::append_record_rows(folder, "a,b\n"));
    // Two attempts, each followed by its 30 ms pause.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2 * recording::APPEND_PAUSE);
    EXPECT_TRUE(fs::is_empty(folder));
}

TEST(RecordAppend, AWriteCutShortIsTakenBackWhole) {
    // A file-size limit lets the write put some bytes in and then fail: the file must end as it
    // was, not with half a line that the next step would follow with whole ones.
    TempDir tmp;
    fs::path file = tmp.path() / "f.csv";
    write_file(file, HEADER);
    std::string rows;
    for (int i = 0; i < 200; ++i) rows += "2025-03-14 09:26:53," + std::to_string(i) + ",,,,,,,,A\n";

    {
        testsupport::FileSizeLimit limit(HEADER.size() + 100);
        EXPECT_FALSE(recording::append_record_rows(file, rows));
    }
    EXPECT_EQ(read_file(file), HEADER);
    EXPECT_TRUE(recording::append_record_rows(file, rows));
    EXPECT_EQ(read_file(file), HEADER + rows);
}

TEST(RecordAppend, ConcurrentStepsGiveOneHeaderAndWholeLines) {
    TempDir tmp;
    fs::path file = tmp.path() / "20250314_A.csv";
    constexpr int THREADS = 8, STEPS = 50, LINES = 20;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int s = 0; s < STEPS; ++s) {
                std::string text;
                for (int l = 0; l < LINES; ++l) {
                    text += std::to_string(t) + "," + std::to_string(s) + "," + std::to_string(l) + "," +
                            std::string(200, 'x') + "\n";
                }
                if (recording::ensure_record_header(file)) recording::append_record_rows(file, text);
            }
        });
    }
    for (auto& th : threads) th.join();

    std::istringstream in(read_file(file));
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line + "\n", HEADER);
    // Each step's lines stand together and in order.
    int count = 0;
    std::string first;
    while (std::getline(in, line)) {
        std::string prefix = line.substr(0, line.rfind(',', line.rfind(',') - 1));
        int l = std::stoi(line.substr(prefix.size() + 1));
        if (l == 0) first = prefix;
        EXPECT_EQ(prefix, first) << "line " << count;
        EXPECT_EQ(l, count % LINES) << "line " << count;
        ++count;
    }
    EXPECT_EQ(count, THREADS * STEPS * LINES);
}

// A live-file row as the follower hands it, ending at `end` in its file.
access::CutRow handed_row(const testsupport::LiveRow& r, const std::string& id, std::uint64_t end) {
    access::CutRow row;
    row.end = end;
    std::string line = testsupport::live_line(r, id);
    line.pop_back();
    for (std::size_t at = 0;; ++at) {
        std::size_t comma = line.find(',', at);
        row.fields.push_back(line.substr(at, comma - at));
        if (comma == std::string::npos) break;
        at = comma;
    }
    row.field_count = row.fields.size();
    return row;
}

// Rows the follower hands are copied whatever their PC time; rows handed again to catch up (up to
// `window_until`) only within the copy window, as a copy from the history takes them.
TEST(RecordFollowedRows, RowsOfACatchUpAreCopiedWithinTheCopyWindowOnly) {
    const std::vector<std::string> columns(core::LIVE_COLUMNS.begin(), core::LIVE_COLUMNS.end());
    std::vector<access::CutRow> rows;
    const std::vector<std::pair<long long, long long>> ago_and_ts = {{7 * 3600, 1}, {3600, 2}, {7 * 3600, 3}, {60, 4}};
    for (const auto& [ago, ts] : ago_and_ts) {
        rows.push_back(handed_row(testsupport::row_ago(ago, ts), "A", static_cast<std::uint64_t>(ts) * 100));
    }
    struct Case {
        const char* what;
        std::uint64_t window_until;
        std::vector<std::string> copied;
    };
    const std::vector<Case> cases = {
        {"handed as they come", 0, {"1", "2", "3", "4"}},
        {"a catch-up up to the second row", 200, {"2", "3", "4"}},
        {"a catch-up of them all", 400, {"2", "4"}},
    };
    for (const Case& c : cases) {
        TempDir tmp;
        recording::FollowedCopy done = recording::record_followed_rows(
            "A", columns, rows, std::nullopt, tmp.path().string(), nullptr, nullptr, c.window_until);
        EXPECT_TRUE(done.written) << c.what;
        EXPECT_EQ(done.rows, c.copied.size()) << c.what;
        std::vector<std::string> ts;
        std::istringstream in(read_file(tmp.path() / "A" / recording::record_file_name("A", core::now())));
        std::string line;
        std::getline(in, line);  // the header
        while (std::getline(in, line)) {
            std::size_t a = line.find(',');
            ts.push_back(line.substr(a + 1, line.find(',', a + 1) - a - 1));
        }
        EXPECT_EQ(ts, c.copied) << c.what;
    }
}

// A reading copied from the history is passed when the follower hands it, also when the append of
// the rows handed with it fails first and they are all handed again: the board's folder in the
// way, or a records folder naming a user removed since recording was switched on.
TEST(RecordFollowedRows, AReadingCopiedFromTheHistoryIsPassedAgainAfterAFailedAppend) {
    const std::vector<std::string> columns(core::LIVE_COLUMNS.begin(), core::LIVE_COLUMNS.end());
    const testsupport::LiveRow copied = testsupport::row_ago(60, 1), fresh = testsupport::row_ago(30, 2);
    const std::vector<access::CutRow> rows = {handed_row(copied, "A", 100), handed_row(fresh, "A", 200)};
    access::ReadingTexts texts;
    texts.fields = {copied.ts_ms,  copied.freq_hz, copied.r2_ohm, copied.t_c,
                    copied.rh_pct, copied.p_hpa,   copied.vbat,   copied.soc};
    texts.has_device_time = true;
    texts.pc_time = copied.t_pc;
    const std::uint64_t copied_key = access::reading_key(texts);

    for (const bool no_such_user : {false, true}) {
        SCOPED_TRACE(no_such_user ? "records folder of a user removed" : "board's folder in the way");
        TempDir tmp;
        const fs::path records = tmp.path() / "recs";
        fs::create_directories(records / "A");
        const fs::path file = records / "A" / recording::record_file_name("A", core::now());
        // The history copy wrote the first reading.
        ASSERT_TRUE(recording::append_record_rows(file, testsupport::record_line(copied, "A")));
        std::unordered_set<std::uint64_t> already = {copied_key};

        // The append of the fresh row fails.
        const std::string kept = read_file(file);
        std::string failing = records.string();
        if (no_such_user) {
            failing = "~nh3-no-such-user/recs";
        } else {
            fs::remove_all(records / "A");
            write_file(records / "A", "in the way");
        }
        recording::FollowedCopy failed =
            recording::record_followed_rows("A", columns, rows, std::nullopt, failing, nullptr, &already);
        EXPECT_FALSE(failed.written);
        EXPECT_EQ(already, std::unordered_set<std::uint64_t>{copied_key});

        // Cleared: the rows handed again give the fresh row alone.
        if (!no_such_user) {
            fs::remove(records / "A");
            fs::create_directories(records / "A");
            write_file(file, kept);
        }
        ASSERT_EQ(read_file(file), kept);
        recording::FollowedCopy done =
            recording::record_followed_rows("A", columns, rows, std::nullopt, records.string(), nullptr, &already);
        EXPECT_TRUE(done.written);
        EXPECT_EQ(done.rows, 1u);
        EXPECT_TRUE(already.empty());
        EXPECT_EQ(read_file(file),
                  HEADER + testsupport::record_line(copied, "A") + testsupport::record_line(fresh, "A"));
    }
}

}  // namespace
