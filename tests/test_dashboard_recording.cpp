// Recording's handlers over HTTP against the real program: the button's state texts and
// folders, and the values of the wrong kind they refuse as render_tab does; and the recording
// step the station runs, copying live-file rows into per-board, per-day record files.
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "access/reading_key.hpp"
#include "core/settings.hpp"
#include "dashboard/view_controls.hpp"
#include "recording/recording.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/live_data.hpp"
#include "tests/support/recording_fixtures.hpp"
#include "tests/support/station.hpp"

using namespace nh3;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace nh3::testsupport;

const std::string HEADER = "t_pc,ts_ms,freq_hz,r2_ohm,t_c,rh_pct,p_hpa,vbat,soc,deviceId\n";
const std::string RECORDING = "\U0001f7e6 recording \u2192 ";
const std::string IDLE = "\u23f9\ufe0f idle";
const std::string INVALID = "\u274c dossier invalide: ";

class RecordingHandlers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        home_ = std::make_unique<TempDir>();
        station_ = std::make_unique<Station>(Ports::pick(),
                                             std::map<std::string, std::string>{{"HOME", home_->path().string()}});
        ASSERT_TRUE(station_->wait_ready()) << station_->err();
    }
    static void TearDownTestSuite() {
        station_.reset();
        home_.reset();
    }

    static HttpReply call(const std::string& name, const json& inputs) {
        return call_handler(station_->ports().dash, name, inputs);
    }
    // The button's answer, without the line of details (rows copied and so on).
    static json toggle(const json& inputs) {
        HttpReply r = call("toggle_record", inputs);
        EXPECT_EQ(r.status, 200) << r.body;
        json out = r.json()["outputs"];
        EXPECT_TRUE(out.contains("rec-info.children")) << out;
        out.erase("rec-info.children");
        return out;
    }
    // One recording step as the station runs it, over the station's live files, with the
    // selection and clear mark as a page sends them; the progress after it.
    static json step(const std::vector<std::string>& devs, const json& progress, const fs::path& rec_dir,
                     const json& mark = nullptr) {
        core::settings_at_start().DATA_DIR = station_->data_dir();
        json inputs = {{"devs.value", devs}, {"clear_after_ts.data", mark}};
        std::vector<std::string> ids = dashboard::selection(inputs);
        access::ClearMarks marks = dashboard::clear_marks(inputs, ids);
        json answer = progress.is_object() ? progress : json::object();
        std::map<std::string, std::string> known;
        for (const auto& [id, value] : answer.items()) {
            if (value.is_string()) known[id] = value.get<std::string>();
        }
        for (auto& [id, text] : recording::write_records(ids, known, rec_dir.string(), marks)) answer[id] = text;
        return answer;
    }
    static void write_live(const std::string& id, const std::vector<LiveRow>& rows) {
        write_file(station_->live_file(id), live_text(id, rows));
    }
    static void append_live(const std::string& id, const std::vector<LiveRow>& rows) {
        std::string text = read_file(station_->live_file(id));
        for (const LiveRow& r : rows) text += live_line(r, id);
        write_file(station_->live_file(id), text);
    }
    // The single record file in the board's folder (named by today's date) and its text.
    static std::string record_text(const fs::path& records, const std::string& id) {
        fs::path folder = records / id;
        std::vector<fs::path> files;
        if (fs::is_directory(folder)) {
            for (const auto& e : fs::directory_iterator(folder)) files.push_back(e.path());
        }
        if (files.size() != 1) return "<" + std::to_string(files.size()) + " files in " + folder.string() + ">";
        std::string name = files[0].filename().string();
        auto now = std::chrono::system_clock::now();
        std::string today = local_stamp(now, "%Y%m%d") + "_" + id + ".csv";
        std::string earlier = local_stamp(now - std::chrono::minutes(1), "%Y%m%d") + "_" + id + ".csv";
        if (name != today && name != earlier) return "<unexpected file " + name + ">";
        return read_file(files[0]);
    }
    // The progress that names `rows` as copied: the latest second and the readings of that second.
    static std::string copied(const std::vector<LiveRow>& rows) {
        access::ReceivedUpTo readings;
        for (const LiveRow& r : rows) {
            access::Table t = parsed_live_csv(live_text("X", {r}));
            readings.add(access::parse_pc_time_iso(r.t_pc).value(), t.reading_keys.at(0));
        }
        return access::received_text(readings);
    }
    // The progress after a step whose latest copied reading is `r`, alone in its second.
    static std::string after(const LiveRow& r) { return copied({r}); }
    static std::string pc_text(const LiveRow& r) {
        std::string t = r.t_pc;
        t[10] = ' ';
        return t;
    }

    static inline std::unique_ptr<TempDir> home_;
    static inline std::unique_ptr<Station> station_;
    TempDir tmp_;
};

// ------------------------------------------------------------------------------ the button

TEST_F(RecordingHandlers, ButtonSwitchesAndCreatesTheFolderWithItsParents) {
    fs::path on_dir = tmp_.path() / "a" / "b";
    json out = toggle({{"rec_on.data", false}, {"rec-dir.value", on_dir.string()}});
    EXPECT_EQ(out, json({{"rec_on.data", true}, {"rec-state.children", RECORDING + on_dir.string()}}));
    EXPECT_TRUE(fs::is_directory(on_dir));

    // Switching off creates the folder too.
    fs::path off_dir = tmp_.path() / "c" / "d";
    out = toggle({{"rec_on.data", true}, {"rec-dir.value", off_dir.string()}});
    EXPECT_EQ(out, json({{"rec_on.data", false}, {"rec-state.children", IDLE}}));
    EXPECT_TRUE(fs::is_directory(off_dir));

    // An absent flag counts as off.
    out = toggle({{"rec-dir.value", on_dir.string()}});
    EXPECT_EQ(out["rec_on.data"], true);
}

TEST_F(RecordingHandlers, EmptyOrAbsentFolderTextIsTheWorkingFolder) {
    for (json dir : {json(""), json(nullptr)}) {
        json out = toggle({{"rec_on.data", false}, {"rec-dir.value", dir}});
        EXPECT_EQ(out, json({{"rec_on.data", true}, {"rec-state.children", RECORDING + "."}})) << dir;
    }
}

TEST_F(RecordingHandlers, FolderTextNamingAFileIsInvalidAndSwitchesOff) {
    fs::path file = tmp_.path() / "plain-file";
    write_file(file, "x");
    for (bool was_on : {true, false}) {
        json out = toggle({{"rec_on.data", was_on}, {"rec-dir.value", file.string()}});
        EXPECT_EQ(out, json({{"rec_on.data", false}, {"rec-state.children", INVALID + file.string()}})) << was_on;
    }
    // The text is shown as typed, and a folder below a file is as invalid.
    std::string typed = file.string() + "/sub/";
    EXPECT_EQ(toggle({{"rec_on.data", false}, {"rec-dir.value", typed}})["rec-state.children"], INVALID + typed);
}

TEST_F(RecordingHandlers, TildeStandsForAHomeFolder) {
    const passwd* me = getpwuid(getuid());
    ASSERT_NE(me, nullptr);
    std::string my_home = me->pw_dir;
    while (my_home.size() > 1 && my_home.back() == '/') my_home.pop_back();

    struct Case {
        std::string typed;
        std::string shown;
    };
    const std::string home = home_->path().string();
    for (const Case& c : std::vector<Case>{
             {"~", home},
             {"~/recs/x", home + "/recs/x"},
             {"~" + std::string(me->pw_name), my_home},
         }) {
        json out = toggle({{"rec_on.data", false}, {"rec-dir.value", c.typed}});
        EXPECT_EQ(out, json({{"rec_on.data", true}, {"rec-state.children", RECORDING + c.shown}})) << c.typed;
    }
    EXPECT_TRUE(fs::is_directory(home_->path() / "recs" / "x"));
}

TEST_F(RecordingHandlers, AnUnknownUserFailsTheCallAndChangesNothing) {
    // The call fails inside the handler (500), unlike a value of the wrong kind (400, below).
    write_live("TILDE_A", {row_ago(30, 1)});
    HttpReply r = call("toggle_record", {{"rec_on.data", false}, {"rec-dir.value", "~no_such_user_nh3x/recs"}});
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_FALSE(r.json().contains("outputs")) << r.body;
    EXPECT_THROW(step({"TILDE_A"}, json::object(), "~no_such_user_nh3x"), recording::UnknownUser);
    EXPECT_FALSE(fs::exists(station_->dir() / "TILDE_A"));
}

TEST_F(RecordingHandlers, EveryInputOfTheWrongKindAnswers400AndWritesNothing) {
    // Inputs that each handler takes, and that write a record file when nothing is wrong.
    const LiveRow row = row_ago(30, 1);
    write_live("WK_A", {row});
    const fs::path records = tmp_.path() / "recs";
    const std::map<std::string, json> good = {
        {"toggle_record", {{"rec_on.data", false}, {"rec-dir.value", records.string()}}},
        {"write_records",
         {{"devs.value", {"WK_A"}},
          {"rec_on.data", true},
          {"rec_last_ts.data", json::object()},
          {"rec-dir.value", records.string()},
          {"clear_after_ts.data", nullptr}}},
        {"render_tab", {{"tabs.value", "overview"}, {"devs.value", {"WK_A"}}}},
    };
    const std::vector<std::string> recording = {"toggle_record", "write_records"};
    const std::vector<std::string> views = {"write_records", "render_tab"};
    struct Case {
        std::string key;
        json bad;
        std::vector<std::string> handlers;  // those that read the key
    };
    const std::vector<Case> cases = {
        // the flag: true or false
        {"rec_on.data", "yes", recording},
        {"rec_on.data", 1, recording},
        {"rec_on.data", json::array({true}), recording},
        // texts
        {"rec-dir.value", 5, recording},
        {"rec-dir.value", json::array({records.string()}), recording},
        {"rec-dir.value", false, recording},
        {"tabs.value", 5, {"render_tab"}},
        // the selection: a list of texts
        {"devs.value", "WK_A", views},
        {"devs.value", json::array({1}), views},
        {"devs.value", json::array({json::array({"WK_A"})}), views},
        {"devs.value", json({{"WK_A", 1}}), views},
        // the clear marks: a whole number, or an object of whole numbers by board
        {"clear_after_ts.data", "5", views},
        {"clear_after_ts.data", 1.5, views},
        {"clear_after_ts.data", 1e19, views},
        {"clear_after_ts.data", true, views},
        {"clear_after_ts.data", json::array({1}), views},
        {"clear_after_ts.data", json({{"WK_A", "5"}}), views},
        {"clear_after_ts.data", json({{"WK_A", 1.5}}), views},
        {"clear_after_ts.data", json({{"WK_A", nullptr}}), views},
        {"clear_after_ts.data", json({{"WK_A", 18446744073709551615ULL}}), views},
    };
    for (const Case& c : cases) {
        for (const std::string& handler : c.handlers) {
            json inputs = good.at(handler);
            inputs[c.key] = c.bad;
            HttpReply r = call(handler, inputs);
            EXPECT_EQ(r.status, 400) << handler << " " << c.key << "=" << c.bad.dump() << ": " << r.body;
            EXPECT_NE(r.json().value("error", "").find("'" + c.key + "'"), std::string::npos) << r.body;
            EXPECT_FALSE(r.json().contains("outputs")) << r.body;
        }
    }
    // Nothing was written, neither in the records folder nor in the working folder.
    EXPECT_FALSE(fs::exists(records));
    EXPECT_FALSE(fs::exists(station_->dir() / "WK_A"));

    // A progress that is no map is no value of the wrong kind: the page's store may hold none, and
    // it counts as an empty one. The tick copies nothing itself: the station does.
    json inputs = good.at("write_records");
    inputs["rec_last_ts.data"] = json::array({1});
    HttpReply r = call("write_records", inputs);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["outputs"]["rec_last_ts.data"], json::object());
    EXPECT_FALSE(fs::exists(records));
}

// ------------------------------------------------------------------------------ the station's step

TEST_F(RecordingHandlers, TheTickCopiesNothingAndAnswersTheProgressAsReceived) {
    write_live("OFF_A", {row_ago(30, 1)});
    fs::path records = tmp_.path() / "recs";
    json progress = {{"OFF_A", "2000-01-01 00:00:00"}, {"other", 7}};
    struct Case {
        json flag;
        json devs;
        json progress;
        json answer;
    };
    for (const Case& c : std::vector<Case>{
             {false, {"OFF_A"}, progress, progress},
             {nullptr, {"OFF_A"}, progress, progress},
             {true, json::array(), progress, progress},
             {true, {"OFF_A"}, progress, progress},
             {true, nullptr, progress, progress},
             {false, {"OFF_A"}, nullptr, json::object()},
             {false, {"OFF_A"}, json::array({1}), json::object()},
         }) {
        HttpReply r = call("write_records", {{"devs.value", c.devs},
                                             {"rec_on.data", c.flag},
                                             {"rec_last_ts.data", c.progress},
                                             {"rec-dir.value", records.string()}});
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.json()["outputs"]["rec_last_ts.data"], c.answer) << c.flag << c.devs << c.progress;
    }
    EXPECT_FALSE(fs::exists(records));
}

TEST_F(RecordingHandlers, FirstStepCopiesTheLastSixHoursOfABoardSendingForEight) {
    // A row every 10 minutes for 8 hours; the newest 30 s old. The 6-hour cut falls 30 s away
    // from the nearest row on either side.
    std::vector<LiveRow> rows;
    for (long long k = 47; k >= 0; --k) rows.push_back(row_ago(30 + 600 * k, 1000 + (47 - k)));
    write_live("EIGHT_H", rows);
    fs::path records = tmp_.path() / "recs";

    json progress = step({"EIGHT_H"}, {{"kept", "2020-01-01 00:00:00"}}, records);

    std::string expected = HEADER;
    for (std::size_t i = 12; i < rows.size(); ++i) expected += record_line(rows[i], "EIGHT_H");
    EXPECT_EQ(record_text(records, "EIGHT_H"), expected);
    EXPECT_EQ(progress, json({{"kept", "2020-01-01 00:00:00"}, {"EIGHT_H", after(rows.back())}}));

    // Nothing new: the file stays as it is and so does the progress.
    EXPECT_EQ(step({"EIGHT_H"}, progress, records), progress);
    EXPECT_EQ(record_text(records, "EIGHT_H"), expected);
}

TEST_F(RecordingHandlers, AReadingOfTheSecondAlreadyCopiedIsCopiedOnce) {
    LiveRow first = row_ago(40, 1);
    write_live("SAME_S", {first});
    fs::path records = tmp_.path() / "recs";
    json progress = step({"SAME_S"}, json::object(), records);
    ASSERT_EQ(progress, json({{"SAME_S", after(first)}}));

    // Two more readings in the same second, after the step that copied the first.
    LiveRow second = first, third = first;
    second.ts_ms = "2";
    third.ts_ms = "3";
    append_live("SAME_S", {second});
    progress = step({"SAME_S"}, progress, records);
    EXPECT_EQ(progress, json({{"SAME_S", copied({first, second})}}));
    append_live("SAME_S", {third});
    progress = step({"SAME_S"}, progress, records);
    EXPECT_EQ(progress, json({{"SAME_S", copied({first, second, third})}}));
    EXPECT_EQ(step({"SAME_S"}, progress, records), progress);

    LiveRow later = row_ago(20, 4);
    append_live("SAME_S", {later});
    progress = step({"SAME_S"}, progress, records);
    EXPECT_EQ(record_text(records, "SAME_S"), HEADER + record_line(first, "SAME_S") + record_line(second, "SAME_S") +
                                                  record_line(third, "SAME_S") + record_line(later, "SAME_S"));
    EXPECT_EQ(progress, json({{"SAME_S", after(later)}}));
}

TEST_F(RecordingHandlers, ProgressOfTheOldFormCountsItsWholeSecondAsCopied) {
    LiveRow first = row_ago(40, 1), same_second = first, later = row_ago(20, 3);
    same_second.ts_ms = "2";
    write_live("OLD_P", {first, same_second, later});
    fs::path records = tmp_.path() / "recs";
    json progress = step({"OLD_P"}, {{"OLD_P", pc_text(first)}}, records);
    EXPECT_EQ(record_text(records, "OLD_P"), HEADER + record_line(later, "OLD_P"));
    EXPECT_EQ(progress, json({{"OLD_P", after(later)}}));
}

TEST_F(RecordingHandlers, ProgressNamingDeviceTimesStillReads) {
    LiveRow first = row_ago(40, 1), same_second = first;
    same_second.ts_ms = "2";
    write_live("TS_P", {first, same_second});
    fs::path records = tmp_.path() / "recs";
    json progress = step({"TS_P"}, {{"TS_P", pc_text(first) + "|1"}}, records);
    EXPECT_EQ(record_text(records, "TS_P"), HEADER + record_line(same_second, "TS_P"));
    EXPECT_EQ(progress, json({{"TS_P", copied({first, same_second})}}));
}

// A board whose clock starts again sends new readings at device times already copied: each is
// recorded once, and a reading sent again (also one from before the restart) is not.
TEST_F(RecordingHandlers, EachReadingIsRecordedOnceAcrossAClockRestart) {
    LiveRow r1 = row_ago(40, 1), r2 = row_ago(30, 2);
    write_live("RESTART", {r1, r2});
    fs::path records = tmp_.path() / "recs";
    json progress = step({"RESTART"}, json::object(), records);
    ASSERT_EQ(progress, json({{"RESTART", after(r2)}}));

    LiveRow again = row_ago(20, 1), resent = r2, next = row_ago(20, 2);
    again.r2_ohm = "1001";  // the clock started again: device time 1 with new values
    next.r2_ohm = "1002";
    resent.t_pc = again.t_pc;  // r2 sent again, in the second of the new readings
    append_live("RESTART", {again, resent});
    progress = step({"RESTART"}, progress, records);
    EXPECT_EQ(progress, json({{"RESTART", copied({again})}}));
    append_live("RESTART", {next});
    progress = step({"RESTART"}, progress, records);
    EXPECT_EQ(progress, json({{"RESTART", copied({again, next})}}));
    EXPECT_EQ(step({"RESTART"}, progress, records), progress);
    EXPECT_EQ(record_text(records, "RESTART"), HEADER + record_line(r1, "RESTART") + record_line(r2, "RESTART") +
                                                   record_line(again, "RESTART") + record_line(next, "RESTART"));
}

TEST_F(RecordingHandlers, RowsAtOrBelowTheClearMarkAreNotCopied) {
    std::vector<LiveRow> rows;
    for (int ts = 1; ts <= 5; ++ts) rows.push_back(row_ago(60 - ts * 10, ts));
    write_live("MARKED", rows);
    fs::path records = tmp_.path() / "recs";

    json progress = step({"MARKED"}, json::object(), records, 3);
    EXPECT_EQ(record_text(records, "MARKED"), HEADER + record_line(rows[3], "MARKED") + record_line(rows[4], "MARKED"));
    EXPECT_EQ(progress, json({{"MARKED", after(rows[4])}}));
}

TEST_F(RecordingHandlers, EachBoardIsCutByItsOwnMark) {
    // A board whose clock stands far ahead, and one that restarted a moment ago.
    std::vector<LiveRow> ahead, behind;
    for (int i = 1; i <= 3; ++i) ahead.push_back(row_ago(40 - i * 10, 14'750'000 + i));
    for (int i = 1; i <= 3; ++i) behind.push_back(row_ago(40 - i * 10, 1000 + i));
    write_live("MARK_AHEAD", ahead);
    write_live("MARK_BEHIND", behind);
    fs::path records = tmp_.path() / "recs";

    step({"MARK_AHEAD", "MARK_BEHIND"}, json::object(), records, {{"MARK_AHEAD", 14'750'002}});
    EXPECT_EQ(record_text(records, "MARK_AHEAD"), HEADER + record_line(ahead[2], "MARK_AHEAD"));
    EXPECT_EQ(record_text(records, "MARK_BEHIND"), HEADER + record_line(behind[0], "MARK_BEHIND") +
                                                       record_line(behind[1], "MARK_BEHIND") +
                                                       record_line(behind[2], "MARK_BEHIND"));
}

TEST_F(RecordingHandlers, NumberFormsFollowTheColumnKindsOfTheStep) {
    // KIND_A: integer device times and a missing humidity. KIND_B: one reading without device time,
    // which makes ts_ms real for every board selected with it.
    LiveRow a1 = row_ago(50, 987);
    a1.rh_pct = "";
    write_live("KIND_A", {a1});
    fs::path records = tmp_.path() / "recs";
    json progress = step({"KIND_A"}, json::object(), records);
    std::string pc1 = pc_text(a1);
    EXPECT_EQ(record_text(records, "KIND_A"), HEADER + pc1 + ",987,10000,1000,21.5,,1010.25,3.9,80,KIND_A\n");

    LiveRow a2 = row_ago(30, 988);
    append_live("KIND_A", {a2});
    LiveRow b1 = row_ago(40, 0);
    b1.ts_ms = "";
    write_live("KIND_B", {b1});
    progress = step({"KIND_A", "KIND_B"}, progress, records);

    // rh_pct of KIND_A is real (one missing value), so 40 reads 40.0 in the step that has it.
    EXPECT_EQ(record_text(records, "KIND_A"), HEADER + pc1 + ",987,10000,1000,21.5,,1010.25,3.9,80,KIND_A\n" +
                                                  pc_text(a2) + ",988.0,10000,1000,21.5,40.0,1010.25,3.9,80,KIND_A\n");
    EXPECT_EQ(record_text(records, "KIND_B"), HEADER + pc_text(b1) + ",,10000,1000,21.5,40.0,1010.25,3.9,80,KIND_B\n");
    EXPECT_EQ(progress, json({{"KIND_A", after(a2)}, {"KIND_B", after(b1)}}));
}

TEST_F(RecordingHandlers, ABoardTakenOutAndSelectedAgainResumesAfterItsLastRow) {
    LiveRow a1 = row_ago(90, 1), b1 = row_ago(85, 1);
    write_live("SEL_A", {a1});
    write_live("SEL_B", {b1});
    fs::path records = tmp_.path() / "recs";
    json progress = step({"SEL_A", "SEL_B"}, json::object(), records);
    ASSERT_EQ(progress, json({{"SEL_A", after(a1)}, {"SEL_B", after(b1)}}));

    LiveRow a2 = row_ago(60, 2), b2 = row_ago(55, 2);
    append_live("SEL_A", {a2});
    append_live("SEL_B", {b2});
    // SEL_B out of the selection: not copied, and its entry answered unchanged.
    progress = step({"SEL_A"}, progress, records);
    EXPECT_EQ(progress, json({{"SEL_A", after(a2)}, {"SEL_B", after(b1)}}));
    EXPECT_EQ(record_text(records, "SEL_B"), HEADER + record_line(b1, "SEL_B"));

    LiveRow b3 = row_ago(30, 3);
    append_live("SEL_B", {b3});
    progress = step({"SEL_A", "SEL_B"}, progress, records);
    EXPECT_EQ(progress, json({{"SEL_A", after(a2)}, {"SEL_B", after(b3)}}));
    EXPECT_EQ(record_text(records, "SEL_B"),
              HEADER + record_line(b1, "SEL_B") + record_line(b2, "SEL_B") + record_line(b3, "SEL_B"));
    EXPECT_EQ(record_text(records, "SEL_A"), HEADER + record_line(a1, "SEL_A") + record_line(a2, "SEL_A"));
}

TEST_F(RecordingHandlers, AFailedAppendKeepsTheProgressAndTheNextStepWritesTheRows) {
    LiveRow r1 = row_ago(50, 1);
    write_live("FAIL_A", {r1});
    fs::path records = tmp_.path() / "recs";
    json progress = step({"FAIL_A"}, json::object(), records);
    ASSERT_EQ(progress, json({{"FAIL_A", after(r1)}}));

    // The record file's path becomes a folder: the header test sees something that is not empty,
    // and both append attempts fail.
    fs::path file = records / "FAIL_A";
    for (const auto& e : fs::directory_iterator(file)) file = e.path();
    std::string kept = read_file(file);
    fs::remove(file);
    fs::create_directories(file / "blocker");
    LiveRow r2 = row_ago(30, 2), r3 = row_ago(20, 3);
    append_live("FAIL_A", {r2, r3});
    EXPECT_EQ(step({"FAIL_A"}, progress, records), progress);

    // Cleared: the next step writes both rows.
    fs::remove_all(file);
    write_file(file, kept);
    progress = step({"FAIL_A"}, progress, records);
    EXPECT_EQ(progress, json({{"FAIL_A", after(r3)}}));
    EXPECT_EQ(read_file(file),
              HEADER + record_line(r1, "FAIL_A") + record_line(r2, "FAIL_A") + record_line(r3, "FAIL_A"));
}

TEST_F(RecordingHandlers, ABoardFolderThatCannotBeMadeSkipsOnlyThatBoard) {
    LiveRow a = row_ago(40, 1), b = row_ago(30, 1);
    write_live("SKIP_A", {a});
    write_live("SKIP_B", {b});
    fs::path records = tmp_.path() / "recs";
    fs::create_directories(records);
    write_file(records / "SKIP_A", "a file where the board folder goes");
    json progress = step({"SKIP_A", "SKIP_B"}, {{"SKIP_A", "2000-01-01 00:00:00"}}, records);
    EXPECT_EQ(progress, json({{"SKIP_A", "2000-01-01 00:00:00"}, {"SKIP_B", after(b)}}));
    EXPECT_EQ(record_text(records, "SKIP_B"), HEADER + record_line(b, "SKIP_B"));
}

TEST_F(RecordingHandlers, ARecordsFolderThatCannotBeMadeWritesNothingAndKeepsTheProgress) {
    LiveRow r = row_ago(30, 1);
    write_live("NODIR_A", {r});
    fs::path file = tmp_.path() / "a-file";
    write_file(file, "x");
    json progress = {{"NODIR_A", "2000-01-01 00:00:00"}};
    EXPECT_EQ(step({"NODIR_A"}, progress, file / "recs"), progress);
    EXPECT_EQ(read_file(file), "x");
}

TEST_F(RecordingHandlers, AnEmptyFolderTextWritesIntoTheWorkingFolder) {
    LiveRow r = row_ago(30, 1);
    write_live("CWD_A", {r});
    // The station's own working folder: switched on there, it copies the board.
    json out = toggle({{"rec_on.data", false}, {"rec-dir.value", ""}, {"devs.value", {"CWD_A"}}});
    ASSERT_EQ(out["rec_on.data"], true) << out;
    EXPECT_TRUE(wait_until([&] { return record_text(station_->dir(), "CWD_A") == HEADER + record_line(r, "CWD_A"); }))
        << record_text(station_->dir(), "CWD_A");
    EXPECT_EQ(toggle({{"rec_on.data", true}, {"rec-dir.value", ""}})["rec_on.data"], false);
}

TEST_F(RecordingHandlers, ProgressThatIsEmptyOrDoesNotParseCopiesTheBoardAgain) {
    LiveRow r = row_ago(30, 1);
    write_live("BADP_A", {r});
    int n = 0;
    for (json entry : {json(""), json("yesterday"), json("2025-13-01 00:00:00"), json(12)}) {
        fs::path records = tmp_.path() / ("recs" + std::to_string(n++));
        json progress = step({"BADP_A"}, {{"BADP_A", entry}}, records);
        EXPECT_EQ(progress, json({{"BADP_A", after(r)}})) << entry;
        EXPECT_EQ(record_text(records, "BADP_A"), HEADER + record_line(r, "BADP_A")) << entry;
    }
}

TEST_F(RecordingHandlers, ALiveFileWithoutPcTimesIsRecordedOnce) {
    // Every load stamps such rows with the load time, later than any progress.
    write_file(station_->live_file("NOPC_A"), "ts_ms,r2_ohm,soc\n5,1000,80\n6,1001,81\n");
    fs::path records = tmp_.path() / "recs";
    json progress = step({"NOPC_A"}, json::object(), records);
    ASSERT_TRUE(progress.contains("NOPC_A")) << progress;
    std::string first = record_text(records, "NOPC_A");
    std::istringstream lines(first);
    std::string line;
    std::vector<std::string> got;
    while (std::getline(lines, line)) got.push_back(line);
    ASSERT_EQ(got.size(), 3u) << first;
    // The load time, to the microsecond, stands as the PC time; the other columns are empty.
    std::string entry = progress["NOPC_A"].get<std::string>();
    EXPECT_EQ(entry.size() - entry.find('#'), 1 + 16 + 1 + 16) << "two readings of the load time: " << entry;
    std::string stamp = entry.substr(0, entry.find('#'));
    EXPECT_EQ(got[1], stamp + ",5,,1000,,,,,80,NOPC_A");
    EXPECT_EQ(got[2], stamp + ",6,,1001,,,,,81,NOPC_A");

    for (int i = 0; i < 2; ++i) EXPECT_EQ(step({"NOPC_A"}, progress, records), progress);
    EXPECT_EQ(record_text(records, "NOPC_A"), first);
}

}  // namespace
