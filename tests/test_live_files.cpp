// The intake in-process: one decoded reading becomes one row of its board's live file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "access/catalogue.hpp"
#include "access/follower.hpp"
#include "access/live_tail.hpp"
#include "core/link_state.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"
#include "intake/board_json.hpp"
#include "intake/live_files.hpp"
#include "tests/support/file_size_limit.hpp"
#include "tests/support/station.hpp"

using namespace nh3;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::wait_until;
using testsupport::write_file;

const std::string HEADER = "t_pc,ts_ms,freq_hz,r2_ohm,t_c,rh_pct,p_hpa,vbat,soc,deviceId,src\n";
const std::regex PC_TIME(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})");

class Intake : public ::testing::Test {
protected:
    void SetUp() override {
        core::settings_at_start().DATA_DIR = tmp.path();
        core::reset_link_state();
    }
    void TearDown() override { core::reset_link_state(); }

    // Takes the JSON text in and returns what the intake printed.
    std::string take_in(const std::string& json) {
        auto value = intake::decode_board_json(json);
        EXPECT_TRUE(value.has_value()) << json;
        testing::internal::CaptureStdout();
        try {
            intake::_write_from_network(*value);
        } catch (...) {
            core::flush_log();
            testing::internal::GetCapturedStdout();
            throw;
        }
        core::flush_log();  // lines reach the console through the log's writer thread
        return testing::internal::GetCapturedStdout();
    }
    std::string live(const std::string& id) { return read_file(tmp.path() / ("live_" + id + ".csv")); }
    // The only row of a board's file, without its PC time (checked apart), e.g. ",1,,,,,,,,A,ws".
    std::string only_row_after_time(const std::string& id) { return only_row_after_time_in(tmp.path(), id); }
    std::string only_row_after_time_in(const fs::path& folder, const std::string& id) {
        std::string text = read_file(folder / ("live_" + id + ".csv"));
        EXPECT_EQ(text.substr(0, HEADER.size()), HEADER);
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n');
        std::string row = text.substr(HEADER.size(), text.size() - HEADER.size() - 1);
        EXPECT_TRUE(std::regex_match(row.substr(0, 19), PC_TIME)) << row;
        return row.substr(19);
    }

    testsupport::TempDir tmp;
};

TEST_F(Intake, RowsAndWriteLinesFromReadings) {
    struct Case {
        const char* json;
        const char* id;
        const char* row;   // after the PC time
        const char* line;  // the write line
    };
    const Case cases[] = {
        {R"({"deviceId":"A","ts_ms":1000,"freq_hz":10523.4,"r2_ohm":12345,"t_c":21,"rh_pct":45.2,"p_hpa":1013.25,"vbat":3.912,"soc":87})",
         "A", ",1000,10523.4,12345,21,45.2,1013.25,3.912,87,A,ws", "[NET  WRITE] live_A.csv OK -> A ts=1000\n"},
        {R"({"deviceId":"B"})", "B", ",,,,,,,,,B,ws", "[NET  WRITE] live_B.csv OK -> B ts=\n"},
        {R"({"ts_ms":5})", "ESP32_UNKNOWN", ",5,,,,,,,,ESP32_UNKNOWN,ws",
         "[NET  WRITE] live_ESP32_UNKNOWN.csv OK -> ESP32_UNKNOWN ts=5\n"},
        {R"({"deviceId":42,"t_c":21.0,"rh_pct":true,"p_hpa":null,"vbat":NaN,"soc":-Infinity})", "42",
         ",,,,21.0,True,None,nan,-inf,42,ws", "[NET  WRITE] live_42.csv OK -> 42 ts=\n"},
        {R"({"deviceId":"C","ts_ms":123456789012345678901234567890,"r2_ohm":1e16,"t_c":1.5e-5,"other":1})", "C",
         ",123456789012345678901234567890,,1e+16,1.5e-05,,,,,C,ws",
         "[NET  WRITE] live_C.csv OK -> C ts=123456789012345678901234567890\n"},
        // Fields holding a comma, a quote or a line break are quoted so the row stays whole.
        {R"({"deviceId":"D","ts_ms":"a,b","t_c":"say \"hi\"","soc":"x\ny"})", "D",
         ",\"a,b\",,,\"say \"\"hi\"\"\",,,,\"x\ny\",D,ws", "[NET  WRITE] live_D.csv OK -> D ts=a,b\n"},
    };
    for (const auto& c : cases) {
        std::string printed = take_in(c.json);
        EXPECT_EQ(printed, c.line) << c.json;
        EXPECT_EQ(only_row_after_time(c.id), c.row) << c.json;
    }
    EXPECT_EQ(core::_global_status_for_card().second, "live");
}

TEST_F(Intake, HeaderOnceAndOnlyForMissingOrEmptyFiles) {
    take_in(R"({"deviceId":"A","ts_ms":1})");
    take_in(R"({"deviceId":"A","ts_ms":2})");
    std::string text = live("A");
    EXPECT_EQ(text.find(HEADER), 0u);
    EXPECT_EQ(text.find(HEADER, 1), std::string::npos);

    write_file(tmp.path() / "live_E.csv", "");
    take_in(R"({"deviceId":"E","ts_ms":1})");
    EXPECT_EQ(live("E").find(HEADER), 0u);

    // A last line without its end is closed before the next row; nothing already there is rewritten.
    write_file(tmp.path() / "live_F.csv", "custom,header\nhalf");
    take_in(R"({"deviceId":"F","ts_ms":7})");
    std::string f = live("F");
    EXPECT_EQ(f.substr(0, 18), "custom,header\nhalf");
    EXPECT_EQ(f.substr(18, 12), std::string(11, ',') + "\n") << "the torn row reads as one bad row";
    EXPECT_NE(f.find(",7,,,,,,,,F,ws\n"), std::string::npos);
}

// Before its first append to a file, the intake makes sure the file ends where a row can start:
// a row torn by a power cut is closed so that readers skip it as one bad row (more fields than
// the header), a whole row that lacks only its line end keeps its values, a torn header is
// started again. The next row then stands on its own line.
TEST_F(Intake, ATornLastRowIsClosedBeforeTheFirstAppend) {
    const std::string whole = "2025-03-14T09:00:00,1,2,3,4,5,6,7,8,M,ws";
    const std::string commas(11, ',');
    const std::string big(70 * 1024 / (whole.size() + 1) + 1, '\0');
    std::string long_file = HEADER;
    for (std::size_t i = 0; i < big.size(); ++i) long_file += whole + "\n";
    const struct {
        const char* name;
        std::string text;    // the file as the power cut left it
        std::string mended;  // what the file holds before the new row
        std::size_t rows;    // rows readers see before the new ones
    } cases[] = {
        {"torn inside a quoted field", HEADER + whole + "\n2025-03-14T09:00:01,2,2,3,4,5,6,7,8,\"M,",
         HEADER + whole + "\n2025-03-14T09:00:01,2,2,3,4,5,6,7,8,\"M,\"" + commas + "\n", 1},
        {"torn in a plain field", HEADER + "2025-03-14T09:00:01,2,2,3",
         HEADER + "2025-03-14T09:00:01,2,2,3" + commas + "\n", 0},
        {"a whole row without its line end", HEADER + whole, HEADER + whole + "\n", 1},
        {"a quoted field with a line end, whole", HEADER + "2025-03-14T09:00:00,1,2,3,4,5,6,7,8,\"M\nN\",ws\r\n",
         HEADER + "2025-03-14T09:00:00,1,2,3,4,5,6,7,8,\"M\nN\",ws\r\n", 1},
        {"torn header", "t_pc,ts_m", HEADER, 0},
        {"torn after more than the bytes looked at", long_file + "2025-03-14T09:00:01,2,\"x",
         long_file + "2025-03-14T09:00:01,2,\"x\"" + commas + "\n", big.size()},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A board of its own per case: the intake looks at a file's end once per process.
        const std::string id = "M" + std::to_string(n++);
        write_file(tmp.path() / ("live_" + id + ".csv"), c.text);
        take_in(R"({"deviceId":")" + id + R"(","ts_ms":99})");
        take_in(R"({"deviceId":")" + id + R"(","ts_ms":100})");
        const std::string text = live(id);
        ASSERT_GE(text.size(), c.mended.size()) << c.name;
        EXPECT_EQ(text.substr(0, c.mended.size()), c.mended) << c.name;
        auto table = access::read_live_csv(tmp.path() / ("live_" + id + ".csv"));
        ASSERT_TRUE(table.has_value()) << c.name;
        EXPECT_EQ(table->rows, c.rows + 2) << c.name;
    }
}

// Rows written after a row torn inside a quoted field (by a station that did not close torn rows)
// reach a subscriber whether the follower read the file before the intake's first append or only
// hears of the file through that append. Read only after the intake closed the quote, the torn
// row took every row after it into its field.
TEST_F(Intake, RowsAfterATornRowReachSubscribersWhicheverReadsTheFileFirst) {
    std::string torn = HEADER + "2025-03-14T09:26:50,0,,,21.5,,,,,U,ws\n";
    torn += "2025-03-14T09:26:51,1,,,21.5,,,,,\"U,half";
    for (int i = 2; i < 6; ++i) torn += "2025-03-14T09:26:52," + std::to_string(i) + ",,,21.5,,,,,U,ws\n";
    // Row 2 ends the torn row's line; 99 and 100 are the new readings.
    const std::set<std::string> expected = {"0", "3", "4", "5", "99", "100"};
    const struct {
        const char* name;
        bool read_before;
    } cases[] = {
        {"the follower read the file before the first append", true},
        {"the first append is the first the follower hears of the file", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The follower starts over a folder of its own and has looked at it (a file there was
        // read) before the data folder moves: it hears of the torn file only through the test or
        // the intake.
        TempDir watched;
        core::settings_at_start().DATA_DIR = watched.path();
        access::forget_live_states();
        write_file(watched.path() / "live_Z.csv", HEADER + "2025-03-14T09:26:50,0,,,21.5,,,,,Z,ws\n");
        access::start_follower();
        ASSERT_TRUE(wait_until([] { return access::live_end("live_Z.csv") > 0; }));
        const fs::path folder = tmp.path() / (c.read_before ? "before" : "after");
        fs::create_directories(folder);
        write_file(folder / "live_U.csv", torn);
        core::settings_at_start().DATA_DIR = folder;
        if (c.read_before) access::follow_tail(folder / "live_U.csv");
        access::SubscriptionPtr sub = access::subscribe({"test", nullptr});
        take_in(R"({"deviceId":"U","ts_ms":99})");
        take_in(R"({"deviceId":"U","ts_ms":100})");
        std::set<std::string> got;
        // Rows come in file order: the last reading comes last.
        EXPECT_TRUE(wait_until([&] {
            access::wait_for_rows(sub, 100ms);
            for (const access::FollowedRows& batch : access::take_rows(sub, 1000)) {
                for (const access::FollowedRow& r : batch.rows) {
                    if (r.taken) got.insert(r.fields.at(1));
                }
            }
            return got.count("100") != 0;
        }));
        EXPECT_EQ(got, expected);
        access::unsubscribe(sub);
        access::stop_follower();
        access::forget_live_states();
    }
}

TEST_F(Intake, UnsafeDeviceIdsWriteNothingButStillMarkTheLink) {
    for (const char* json : {R"({"deviceId":""})", R"({"deviceId":"."})", R"({"deviceId":".."})",
                             R"({"deviceId":"a/b"})", R"({"deviceId":"a\\b"})", R"({"deviceId":"a\u0000b"})"}) {
        core::reset_link_state();
        std::string printed = take_in(json);
        EXPECT_NE(printed.find(" \u00c9CHEC -> "), std::string::npos) << json;
        EXPECT_EQ(core::_global_status_for_card().second, "live") << json;
    }
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST_F(Intake, NonObjectFailsBeforeWritingOrMarking) {
    for (const char* json : {"42", "[1,2]", "\"text\"", "null", "true"}) {
        EXPECT_THROW(take_in(json), intake::IntakeError) << json;
    }
    EXPECT_TRUE(fs::is_empty(tmp.path()));
    EXPECT_EQ(core::_global_status_for_card().second, "offline");
}

TEST_F(Intake, HeaderStepFailureEndsTheCallWithoutMark) {
    // A data folder that cannot be made (a file stands in its way), and a live file that is a
    // link into a missing folder: the file can be neither found nor created.
    write_file(tmp.path() / "a-file", "x");
    fs::create_symlink(tmp.path() / "gone" / "live_B.csv", tmp.path() / "live_B.csv");
    for (auto [folder, json] : {std::pair{tmp.path() / "a-file" / "data", R"({"deviceId":"A"})"},
                                std::pair{tmp.path(), R"({"deviceId":"B"})"}}) {
        core::settings_at_start().DATA_DIR = folder;
        EXPECT_THROW(take_in(json), intake::IntakeError) << json;
        EXPECT_EQ(core::_global_status_for_card().second, "offline") << json;
    }
}

TEST_F(Intake, ADeletedDataFolderIsMadeAgainByTheNextReading) {
    core::settings_at_start().DATA_DIR = tmp.path() / "data";
    take_in(R"({"deviceId":"A","ts_ms":1})");
    fs::remove_all(core::settings().DATA_DIR);
    std::string printed = take_in(R"({"deviceId":"A","ts_ms":2})");
    EXPECT_NE(printed.find("[NET  WRITE] live_A.csv OK -> A ts=2\n"), std::string::npos) << printed;
    EXPECT_EQ(only_row_after_time_in(core::settings().DATA_DIR, "A"), ",2,,,,,,,,A,ws");
}

TEST_F(Intake, ARowCutShortByAFullDiskLeavesNothingAndTheNextRowStandsAlone) {
    // A file-size limit makes the write stop part way, as a full disk does.
    take_in(R"({"deviceId":"A","ts_ms":1})");
    const std::string before = live("A");
    std::string printed;
    {
        testsupport::FileSizeLimit limit(before.size() + 20);
        printed = take_in(R"({"deviceId":"A","ts_ms":2,"t_c":21.5})");
    }

    EXPECT_NE(printed.find("live_A.csv \u00c9CHEC -> A ts=2"), std::string::npos) << printed;
    EXPECT_EQ(live("A"), before);
    take_in(R"({"deviceId":"A","ts_ms":3,"t_c":21.6})");
    std::string after = live("A");
    ASSERT_EQ(after.substr(0, before.size()), before);
    std::string last = after.substr(before.size());
    EXPECT_TRUE(std::regex_match(last, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2},3,,,21\.6,,,,,A,ws\n)")))
        << last;
}

TEST_F(Intake, AFileMadeByTheRetryGetsItsHeaderFirst) {
    // The first attempt meets a folder where the file should be; the folder is removed during
    // the 30 ms pause, and the second attempt makes the file: header first, then the row. The
    // removal races the pause, so a run may see both attempts fail (the row is then reported
    // lost and nothing is left); a few runs make sure the retry path is taken.
    int written = 0;
    for (int run = 0; run < 5 && written == 0; ++run) {
        const std::string id = "R" + std::to_string(run);
        const fs::path file = tmp.path() / ("live_" + id + ".csv");
        fs::create_directory(file);
        std::thread remover([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            fs::remove(file);
        });
        std::string printed = take_in(R"({"deviceId":")" + id + R"(","ts_ms":9})");
        remover.join();
        if (printed.find(" OK -> ") != std::string::npos) {
            ++written;
            EXPECT_EQ(only_row_after_time(id), ",9,,,,,,,," + id + ",ws");
        } else {
            EXPECT_FALSE(fs::exists(file)) << printed;
        }
    }
    EXPECT_EQ(written, 1);
}

TEST_F(Intake, FailedAppendIsLoggedAndStillMarks) {
    // A folder where the live file should be: the header test passes, both appends fail.
    fs::create_directories(tmp.path() / "live_G.csv" / "x");
    std::string printed = take_in(R"({"deviceId":"G","ts_ms":3})");
    EXPECT_EQ(printed, "[NET  WRITE] live_G.csv \u00c9CHEC -> G ts=3\n");
    EXPECT_EQ(core::_global_status_for_card().second, "live");
}

}  // namespace
