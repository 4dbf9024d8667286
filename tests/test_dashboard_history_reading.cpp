// While a board's live file is read whole on another thread, its card and its tab answer at once
// with the progress of that read instead of a blank, then with its rows once the read is done.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/csv_text.hpp"
#include "access/live_tail.hpp"
#include "core/clock.hpp"
#include "dashboard/cards.hpp"
#include "dashboard/charts.hpp"
#include "tests/support/live_data.hpp"

using namespace nh3;

namespace {

namespace fs = std::filesystem;

std::vector<fs::path>& handed() {
    static std::vector<fs::path> files;
    return files;
}

TEST(HistoryReading, CardAndTabShowTheProgressUntilTheReadIsDone) {
    testsupport::OwnDataDir data;
    access::forget_live_states();
    const fs::path live = data.path() / "live_SLOW.csv";
    std::string text = "t_pc,ts_ms,freq_hz,r2_ohm,t_c,rh_pct,p_hpa,vbat,soc,deviceId,src\n";
    const access::DateTime now = access::local_datetime(core::now());
    for (int i = 0; i < 50; ++i) {
        std::string pc = access::pc_time_text(now - (50 - i) * access::DateTime{1000000});
        pc[10] = 'T';
        text += pc + "," + std::to_string(i) + ",1000.5,12000,21.5,45,1013.2,3.9,80,SLOW,tcp\n";
    }
    testsupport::write_file(live, text);
    // Every whole read is handed to "another thread", which reads it only when told below.
    access::defer_whole_reads(
        [](const fs::path& f) {
            handed().push_back(f);
            return true;
        },
        1);
    const std::string progress = "lecture de l'historique de SLOW: 0 %";

    const std::string tab = dashboard::board_content(std::string("SLOW"), 30, 1, nullptr, std::nullopt).dump();
    EXPECT_NE(tab.find(progress), std::string::npos) << tab;
    const std::string cards = dashboard::overview_content({"SLOW"}, 30, 1, {}).dump();
    EXPECT_NE(cards.find(progress), std::string::npos) << cards;
    ASSERT_FALSE(handed().empty());
    EXPECT_EQ(handed().front(), live);

    (void)access::follow_tail(live);  // the other thread's read
    const std::string after = dashboard::overview_content({"SLOW"}, 30, 1, {}).dump();
    EXPECT_EQ(after.find("lecture de l'historique"), std::string::npos) << after;
    EXPECT_NE(after.find("12,000.00"), std::string::npos) << after;

    access::defer_whole_reads(nullptr, 0);
    access::forget_live_states();
}

// A long window drawn from the buckets of the history read before, while the replaced file is
// read again: the progress line above the bucket charts, in the text as in the JSON answer.
TEST(HistoryReading, BucketChartsOfALongWindowUnderTheProgressLine) {
    testsupport::OwnDataDir data;
    access::forget_live_states();
    const fs::path live = data.path() / "live_LONG.csv";
    const std::string header = "t_pc,ts_ms,freq_hz,r2_ohm,t_c,rh_pct,p_hpa,vbat,soc,deviceId,src\n";
    auto rows = [&](int n, const std::string& r2) {
        std::string text = header;
        const access::DateTime now = access::local_datetime(core::now());
        for (int i = 0; i < n; ++i) {
            std::string pc = access::pc_time_text(now - (n - i) * access::DateTime{10'000'000});
            pc[10] = 'T';
            text += pc + "," + std::to_string(i) + ",1000.5," + r2 + ",21.5,45,1013.2,3.9,80,LONG,tcp\n";
        }
        return text;
    };
    // 11 hours every 10 s: more readings than a 12-hour window draws raw.
    testsupport::write_file(live, rows(4000, "12000"));
    (void)access::follow_tail(live);
    testsupport::write_file(live, rows(10, "13000"));  // replaced: read whole again, on "another thread"
    access::defer_whole_reads([](const fs::path&) { return true; }, 1);

    const std::string text = dashboard::board_content_text(std::string("LONG"), 720, 1, nullptr);
    EXPECT_NE(text.find("lecture de l'historique de LONG: 0 %"), std::string::npos) << text.substr(0, 400);
    EXPECT_NE(text.find("moyenne par 1 min"), std::string::npos) << text.substr(0, 400);
    EXPECT_EQ(nlohmann::json::parse(text), dashboard::board_content(std::string("LONG"), 720, 1, nullptr));

    access::defer_whole_reads(nullptr, 0);
    access::forget_live_states();
}

}  // namespace
