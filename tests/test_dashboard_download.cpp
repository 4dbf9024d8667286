// The view download over HTTP against the real program: when a file is offered, its name, and
// its text (columns, number forms, row order with smoothing off and on).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>

#include "ammonia/calibration.hpp"
#include "core/number_text.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/recording_fixtures.hpp"
#include "tests/support/station.hpp"

using namespace nh3;

namespace {

using nlohmann::json;
using namespace nh3::testsupport;

// NH3 comes last, empty for a board without calibration.
const std::string VIEW_HEADER = "deviceId,t_pc,ts_ms,freq_hz,r2_ohm,t_c,rh_pct,p_hpa,vbat,soc,nh3_ppm\n";

class Download : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        station_ = std::make_unique<Station>();
        ASSERT_TRUE(station_->wait_ready()) << station_->err();
    }
    static void TearDownTestSuite() { station_.reset(); }

    static HttpReply press(const json& inputs) { return call_handler(station_->ports().dash, "on_download", inputs); }
    // The offered file's {"filename", "content"}, or null when the answer offers none.
    static json offered(const json& inputs) {
        HttpReply r = press(inputs);
        EXPECT_EQ(r.status, 200) << r.body;
        json out = r.json()["outputs"];
        EXPECT_TRUE(out.is_object()) << r.body;
        if (!out.contains("download.data")) {
            EXPECT_EQ(out, json::object()) << "an answer without a file sets nothing";
            return nullptr;
        }
        return out["download.data"];
    }
    static std::string content(const json& inputs) {
        json file = offered(inputs);
        return file.is_object() ? file["content"].get<std::string>() : "<no file>";
    }
    static void write_live(const std::string& id, const std::vector<LiveRow>& rows) {
        write_file(station_->live_file(id), live_text(id, rows));
    }
    static std::string pc(const LiveRow& r) {
        std::string t = r.t_pc;
        t[10] = ' ';
        return t;
    }

    static inline std::unique_ptr<Station> station_;
};

TEST_F(Download, NothingIsOfferedForAnEmptySelectionOrAnEmptyView) {
    write_live("OLD_A", {row_ago(40 * 60, 5)});  // outside the default 30-minute window
    write_live("MARK_A", {row_ago(60, 5), row_ago(30, 6)});
    for (const json& inputs : {
             json::object(),
             json{{"devs.value", json::array()}},
             json{{"devs.value", {"NO_FILE_A", "NO_FILE_B"}}},
             json{{"devs.value", {"OLD_A"}}},
             json{{"devs.value", {"OLD_A"}}, {"win_min.value", 0}},
             json{{"devs.value", {"MARK_A"}}, {"clear_after_ts.data", 6}},
         }) {
        EXPECT_TRUE(offered(inputs).is_null()) << inputs.dump();
    }
    // The window and the mark themselves, not the boards, kept those out.
    EXPECT_TRUE(offered({{"devs.value", {"OLD_A"}}, {"win_min.value", 60}}).is_object());
    EXPECT_TRUE(offered({{"devs.value", {"MARK_A"}}, {"clear_after_ts.data", 5}}).is_object());
}

TEST_F(Download, NameHoldsTheSelectionAndTheTimeItWasBuilt) {
    LiveRow r = row_ago(10, 1);
    write_live("NAME_A", {r});
    auto before = std::chrono::system_clock::now();
    json file = offered({{"devs.value", {"NAME_A", "NAME_GONE"}}});
    auto after = std::chrono::system_clock::now();
    ASSERT_TRUE(file.is_object());
    std::string name = file["filename"];
    std::smatch m;
    ASSERT_TRUE(std::regex_match(name, m, std::regex("NH3_view_NAME_A-NAME_GONE_(\\d{8}_\\d{6})\\.csv"))) << name;
    std::string stamp = m[1];
    EXPECT_TRUE(stamp == local_stamp(before, "%Y%m%d_%H%M%S") || stamp == local_stamp(after, "%Y%m%d_%H%M%S")) << stamp;
    // The board without a live file has no rows.
    EXPECT_EQ(file["content"], VIEW_HEADER + "NAME_A," + pc(r) + ",1,10000,1000,21.5,40,1010.25,3.9,80,\n");
}

TEST_F(Download, UnsmoothedRowsInterleaveByPcTimeWithTheirColumnKinds) {
    // IL_A: integer device times. IL_B: no p_hpa column and one missing humidity, which make
    // those columns real over the whole view.
    LiveRow a1 = row_ago(50, 100), a2 = row_ago(30, 101), a3 = row_ago(10, 102);
    LiveRow b1 = row_ago(40, 7), b2 = row_ago(20, 8);
    b2.rh_pct = "";
    write_live("IL_A", {a1, a2, a3});
    std::string b_text = "t_pc,ts_ms,freq_hz,r2_ohm,t_c,rh_pct,vbat,soc,deviceId,src\n";
    for (const LiveRow& r : {b1, b2}) {
        b_text += r.t_pc + "," + r.ts_ms + ",9000,2000,22," + r.rh_pct + ",3.7,60,IL_B,ws\n";
    }
    write_file(station_->live_file("IL_B"), b_text);

    auto a = [&](const LiveRow& r) {
        return "IL_A," + pc(r) + "," + r.ts_ms + ",10000,1000,21.5,40.0,1010.25,3.9,80,\n";
    };
    auto b = [&](const LiveRow& r, const std::string& rh) {
        return "IL_B," + pc(r) + "," + r.ts_ms + ",9000,2000,22.0," + rh + ",,3.7,60,\n";
    };
    std::string expected = VIEW_HEADER + a(a1) + b(b1, "40.0") + a(a2) + b(b2, "") + a(a3);
    for (json smooth : {json(nullptr), json(0), json(1)}) {
        EXPECT_EQ(content({{"devs.value", {"IL_A", "IL_B"}}, {"smooth.value", smooth}}), expected) << smooth;
    }
}

TEST_F(Download, EachBoardIsCutByItsOwnMark) {
    LiveRow a1 = row_ago(50, 14'750'001), a2 = row_ago(30, 14'750'002);
    LiveRow b1 = row_ago(40, 7), b2 = row_ago(20, 8);
    write_live("PM_A", {a1, a2});
    write_live("PM_B", {b1, b2});
    auto line = [&](const std::string& id, const LiveRow& r) {
        return id + "," + pc(r) + "," + r.ts_ms + ",10000,1000,21.5,40,1010.25,3.9,80,\n";
    };
    // A's own mark leaves its last row; B, absent from the marks, keeps all of its rows.
    EXPECT_EQ(content({{"devs.value", {"PM_A", "PM_B"}}, {"clear_after_ts.data", {{"PM_A", 14'750'001}}}}),
              VIEW_HEADER + line("PM_B", b1) + line("PM_A", a2) + line("PM_B", b2));
    // Both cleared to their latest: nothing left, no file.
    EXPECT_TRUE(
        offered({{"devs.value", {"PM_A", "PM_B"}}, {"clear_after_ts.data", {{"PM_A", 14'750'002}, {"PM_B", 8}}}})
            .is_null());
    // A mark of the wrong kind fails the call.
    EXPECT_EQ(press({{"devs.value", {"PM_A"}}, {"clear_after_ts.data", {{"PM_A", "x"}}}}).status, 400);
}

TEST_F(Download, DeviceTimesAreRealWhenAReadingLacksOne) {
    LiveRow r1 = row_ago(30, 123456), r2 = row_ago(20, 0);
    r2.ts_ms = "";
    write_live("REAL_TS", {r1});
    EXPECT_EQ(content({{"devs.value", {"REAL_TS"}}}),
              VIEW_HEADER + "REAL_TS," + pc(r1) + ",123456,10000,1000,21.5,40,1010.25,3.9,80,\n");
    write_live("REAL_TS", {r1, r2});
    EXPECT_EQ(content({{"devs.value", {"REAL_TS"}}}),
              VIEW_HEADER + "REAL_TS," + pc(r1) + ",123456.0,10000,1000,21.5,40,1010.25,3.9,80,\n" + "REAL_TS," +
                  pc(r2) + ",,10000,1000,21.5,40,1010.25,3.9,80,\n");
}

TEST_F(Download, SmoothedRowsComeGroupedByBoardAsMeans) {
    // SM_B's first row is the earliest, so all of SM_B comes first.
    LiveRow b1 = row_ago(60, 1), a1 = row_ago(50, 1), b2 = row_ago(40, 2), a2 = row_ago(30, 2), a3 = row_ago(10, 3);
    a1.r2_ohm = "1000";
    a2.r2_ohm = "1002";
    a3.r2_ohm = "1007";
    b1.r2_ohm = "500";
    b2.r2_ohm = "501";
    write_live("SM_A", {a1, a2, a3});
    write_live("SM_B", {b1, b2});

    auto line = [&](const char* id, const LiveRow& r, const char* r2) {
        return std::string(id) + "," + pc(r) + "," + r.ts_ms + ",10000.0," + r2 + ",21.5,40.0,1010.25,3.9,80.0,\n";
    };
    // Means over 2 points, each board on its own: the first row of a board stays as it was.
    EXPECT_EQ(content({{"devs.value", {"SM_A", "SM_B"}}, {"smooth.value", 2}, {"win_min.value", 5}}),
              VIEW_HEADER + line("SM_B", b1, "500.0") + line("SM_B", b2, "500.5") + line("SM_A", a1, "1000.0") +
                  line("SM_A", a2, "1001.0") + line("SM_A", a3, "1004.5"));
}

TEST_F(Download, TheWindowAndTheMarkCutTheRowsAndNothingIsDecimated) {
    std::vector<LiveRow> rows;
    for (int i = 0; i < 4000; ++i) rows.push_back(row_ago(100 - i / 50, 10 + i));
    rows.insert(rows.begin(), row_ago(200, 5));  // outside a 2-minute window
    write_live("CUT_A", rows);
    std::string text = content({{"devs.value", {"CUT_A"}}, {"win_min.value", 2.7}, {"clear_after_ts.data", 10}});
    // 2.7 minutes count as 2; the mark keeps device times above 10: rows 11 .. 4009.
    std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    EXPECT_EQ(lines, 1u + 3999u);
    std::string first = "CUT_A," + pc(rows[2]) + ",11,";
    EXPECT_EQ(text.compare(VIEW_HEADER.size(), first.size(), first), 0) << text.substr(0, 200);
}

TEST_F(Download, NH3IsTheCardsValueBeforeSmoothing) {
    // The README's example curve for NH3_A; NH3_B has none.
    const char* calibration = R"({"boards": {"NH3_A": {"points": [{"r2_ohm": 30000, "ppm": 0},
        {"r2_ohm": 12000, "ppm": 25}, {"r2_ohm": 5000, "ppm": 100}], "t_c": 20, "rh_pct": 50, "k_t": -0.01,
        "k_rh": 0.002}}})";
    write_file(station_->data_dir() / "calibration.json", calibration);
    ammonia::ParsedCalibrations parsed = ammonia::parse_calibrations(calibration);
    ASSERT_EQ(parsed.error, "");
    const ammonia::Calibration& curve = parsed.boards.at("NH3_A");

    LiveRow a1 = row_ago(30, 1), a2 = row_ago(20, 2), a3 = row_ago(10, 3);
    a1.r2_ohm = "21000";
    a2.r2_ohm = "8000.5";
    a3.r2_ohm = "7745.9";
    a3.t_c = "24.25";
    write_live("NH3_A", {a1, a2, a3});
    write_live("NH3_B", {row_ago(15, 1)});
    const double last = ammonia::nh3_ppm(curve, 7745.9, 24.25, 40);

    // The station takes the file up within a second or two.
    json inputs = {{"devs.value", {"NH3_A", "NH3_B"}}, {"smooth.value", 1}};
    std::string text;
    ASSERT_TRUE(wait_until([&] {
        text = content(inputs);
        return text.find("NH3_A," + pc(a3)) != std::string::npos && text.back() == '\n' && text[text.size() - 2] != ',';
    })) << text;
    // Each row of NH3_A ends with its NH3, read back exactly; NH3_B's field is empty.
    std::vector<std::string> lines;
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
        lines.push_back(text.substr(at, nl - at));
    }
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0] + "\n", VIEW_HEADER);
    auto nh3_field = [](const std::string& line) { return line.substr(line.rfind(',') + 1); };
    EXPECT_DOUBLE_EQ(std::stod(nh3_field(lines[1])), ammonia::nh3_ppm(curve, 21000, 21.5, 40));
    EXPECT_DOUBLE_EQ(std::stod(nh3_field(lines[2])), ammonia::nh3_ppm(curve, 8000.5, 21.5, 40));
    EXPECT_EQ(nh3_field(lines[3]), "");  // NH3_B
    EXPECT_EQ(lines[3].rfind("NH3_B,", 0), 0u);
    EXPECT_EQ(std::stod(nh3_field(lines[4])), last);

    // The card shows the same value, written with one decimal, as its first line. Its exposure
    // comes from the exposure job, which takes the new calibration up on its next wake-up.
    std::string cards;
    ASSERT_TRUE(wait_until([&] {
        HttpReply r =
            call_handler(station_->ports().dash, "render_tab",
                         {{"tabs.value", "overview"}, {"devs.value", {"NH3_A", "NH3_B"}}, {"smooth.value", 1}});
        if (r.status != 200) return false;
        cards = r.json()["outputs"]["tab-content.children"].dump();
        return cards.find("15 min: ") != std::string::npos;
    })) << cards;
    const double previous = ammonia::nh3_ppm(curve, 8000.5, 21.5, 40);
    char expected[64];
    std::snprintf(expected, sizeof expected, "NH\u2083 %.1f ppm %s", last, last > previous ? "\u25b2" : "\u25bc");
    EXPECT_NE(cards.find(expected), std::string::npos) << expected << "\n" << cards;
    EXPECT_NE(cards.find("15 min: "), std::string::npos);
    EXPECT_NE(cards.find(" / 35 ppm (incomplet)"), std::string::npos);
    // Only the calibrated board has an NH3 line: never a 0 for the other.
    EXPECT_EQ(cards.find("NH\u2083", cards.find("NH3_B")), std::string::npos);

    // Smoothed, the column is a mean like the others.
    std::string smoothed = content({{"devs.value", {"NH3_A"}}, {"smooth.value", 2}});
    EXPECT_NE(smoothed.find(core::real_text(
                  (ammonia::nh3_ppm(curve, 8000.5, 21.5, 40) + ammonia::nh3_ppm(curve, 7745.9, 24.25, 40)) / 2)),
              std::string::npos)
        << smoothed;
    std::filesystem::remove(station_->data_dir() / "calibration.json");
}

TEST_F(Download, ALongWindowIsSentAsItIsReadFromTheLiveFile) {
    // Three days, a reading every ten minutes (none near the window's edge), and a copy of one
    // sent again: the "1 j" file holds the last day's readings, each once.
    std::vector<LiveRow> rows;
    for (long long s = 3 * 86400 + 30; s >= 30; s -= 600) rows.push_back(row_ago(s, 1'000'000 - s));
    std::vector<LiveRow> written = rows;
    written.push_back(rows[rows.size() - 3]);
    written.back().t_pc = rows.back().t_pc;
    write_live("LONG_A", written);
    std::string expected = VIEW_HEADER;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (3 * 86400 + 30 - 600 * static_cast<long long>(i) > 86400) continue;
        expected += "LONG_A," + pc(rows[i]) + "," + rows[i].ts_ms + ",10000,1000,21.5,40,1010.25,3.9,80,\n";
    }

    json file = offered({{"devs.value", {"LONG_A"}}, {"win_min.value", 1440}});
    ASSERT_TRUE(file.is_object());
    EXPECT_FALSE(file.contains("content"));
    std::string name = file["filename"];
    EXPECT_TRUE(std::regex_match(name, std::regex("NH3_view_LONG_A_\\d{8}_\\d{6}\\.csv"))) << name;
    const std::string url = file["url"];
    ASSERT_EQ(url.rfind("/_download/", 0), 0u) << url;

    EXPECT_EQ(http_request(station_->ports().dash, "POST", url).status, 405);
    HttpReply got = http_request(station_->ports().dash, "GET", url);
    EXPECT_EQ(got.status, 200);
    EXPECT_TRUE(got.complete);
    EXPECT_EQ(got.header("transfer-encoding"), "chunked");
    EXPECT_EQ(got.header("content-type"), "text/csv; charset=utf-8");
    EXPECT_EQ(got.header("content-disposition"), "attachment; filename=\"" + name + "\"; filename*=UTF-8''" + name);
    EXPECT_EQ(got.body, expected);
    // A link serves once; one never handed out serves nothing.
    EXPECT_EQ(http_request(station_->ports().dash, "GET", url).status, 404);
    EXPECT_EQ(http_request(station_->ports().dash, "GET", "/_download/0123456789abcdef0123456789abcdef").status, 404);
    // A long window without rows offers nothing, as a short one.
    EXPECT_TRUE(
        offered({{"devs.value", {"LONG_A"}}, {"win_min.value", 1440}, {"clear_after_ts.data", 2'000'000}}).is_null());
}

}  // namespace
