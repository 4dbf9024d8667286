// The overview and the board tab shape each board alone and smooth only the rows they keep;
// their answers must be those of the steps over whole tables (join, smooth, decimate).
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/loading.hpp"
#include "core/clock.hpp"
#include "core/device_id.hpp"
#include "core/settings.hpp"
#include "dashboard/cards.hpp"
#include "dashboard/charts.hpp"
#include "tests/support/live_data.hpp"
#include "tests/support/station.hpp"

using namespace nh3;

namespace {

std::string pc_time(long seconds_ago) {
    std::time_t t = std::time(nullptr) - seconds_ago;
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

class Shortcut : public ::testing::Test {
protected:
    void SetUp() override {
        std::mt19937 rng(7);
        // Boards of 7000, 3001, 40 and 1 rows over the last 50 minutes, with missing values,
        // repeated readings, runs of equal values, integers and readings from the future.
        board(rng, "SC_BIG", 7000);
        board(rng, "SC_3001", 3001);
        board(rng, "SC_SMALL", 40);
        board(rng, "SC_ONE", 1);
        // A file whose header lacks soc and pressure.
        std::string text = "t_pc,ts_ms,freq_hz,r2_ohm,t_c,rh_pct,vbat,deviceId,src\n";
        for (int i = 0; i < 50; ++i) {
            text += pc_time(590 - i * 10) + "," + std::to_string(i) + ",10000," + std::to_string(100 + i % 7) +
                    ",21,45,3.9,SC_NOSOC,ws\n";
        }
        testsupport::write_file(*core::live_file_path("SC_NOSOC"), text);
    }

    static void board(std::mt19937& rng, const std::string& id, int n) {
        std::uniform_real_distribution<double> u(0, 1);
        std::string text = "t_pc,ts_ms,freq_hz,r2_ohm,t_c,rh_pct,p_hpa,vbat,soc,deviceId,src\n";
        for (int i = 0; i < n; ++i) {
            long ago = 3000 - static_cast<long>(i) * 3000 / n;
            if (i == n - 1 && n > 10) ago = -30;  // the station's clock was set back
            // Both answers read the clock: keep rows away from the edges of the windows used.
            for (long edge : {600L, 1800L}) {
                if (ago > edge - 8 && ago < edge + 8) ago += 16;
            }
            auto field = [&](double v, int decimals) {
                if (u(rng) < 0.05) return std::string();
                char buf[64];
                std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
                return std::string(buf);
            };
            text += pc_time(ago) + "," + std::to_string(1000 + i) + "," + field(10000 + u(rng) * 500, 1) + "," +
                    field(u(rng) < 0.3 ? 12000.0 : 12000 + u(rng) * 900, 3) + "," + field(20 + u(rng), 2) + "," +
                    field(40 + u(rng) * 10, 1) + "," + field(1013 + u(rng), 2) + "," + field(3.7 + u(rng) * 0.4, 4) +
                    "," + field(static_cast<double>(static_cast<int>(u(rng) * 100)), 0) + "," + id + ",ws\n";
            if (u(rng) < 0.02) {  // the same reading again, over another road
                text += pc_time(ago) + "," + std::to_string(1000 + i) + ",1,1,1,1,1,1,1," + id + ",tcp\n";
            }
        }
        testsupport::write_file(*core::live_file_path(id), text);
    }

    testsupport::OwnDataDir dir_;
};

// A mark of the readings received up to `ago` seconds back (none of that second named).
nh3::access::ClearMark received_until(long ago) {
    nh3::access::ClearMark mark;
    mark.received.pc_time = nh3::access::parse_pc_time_iso(pc_time(ago)).value_or(0);
    return mark;
}

TEST_F(Shortcut, SameAnswersAsTheStepsOverWholeTables) {
    using nh3::access::ClearMark;
    struct View {
        long long minutes;
        long long smooth;
        std::optional<long long> mark;
        // Each board's own mark instead of one for all, when not empty; a board absent is not cleared.
        std::map<std::string, ClearMark, std::less<>> own = {};
    };
    // "Vider la vue" pressed now on one board: its latest second and the readings of that second.
    std::optional<ClearMark> pressed = nh3::access::clear_mark_of(*nh3::access::load_data_for("SC_SMALL"));
    ASSERT_TRUE(pressed);
    const View views[] = {
        {30, 1, std::nullopt},
        {30, 2, std::nullopt},
        {60, 5, std::nullopt},
        {30, 20, std::nullopt},
        {10, 5, std::nullopt},
        {30, 5, 1500},
        {30, 3, 999999},
        {30,
         5,
         std::nullopt,
         {{"SC_BIG", ClearMark::from_device_time(6500)},
          {"SC_3001", ClearMark::from_device_time(999999)},
          {"SC_ONE", ClearMark::from_device_time(999)}}},
        {30,
         5,
         std::nullopt,
         {{"SC_BIG", received_until(1500)}, {"SC_3001", received_until(200)}, {"SC_SMALL", *pressed}}},
        {60, 1, std::nullopt, {{"SC_NOSOC", received_until(300)}, {"SC_ONE", received_until(6000)}}},
    };
    const std::vector<std::vector<std::string>> selections = {
        {"SC_BIG", "SC_3001"}, {"SC_SMALL", "SC_GHOST", "SC_ONE"}, {"SC_NOSOC", "SC_BIG"}, {"SC_GHOST"}, {}};
    for (const View& v : views) {
        SCOPED_TRACE("window " + std::to_string(v.minutes) + " smooth " + std::to_string(v.smooth));
        for (const auto& ids : selections) {
            nh3::access::ClearMarks marks = nh3::access::ClearMarks::same_for(ids, v.mark);
            if (!v.own.empty()) marks.by_board = v.own;
            // Both answers at one moment: the cards' ages and the window count from "now".
            core::ClockOverride same_moment([t = core::now()] { return t; });
            EXPECT_EQ(dashboard::overview_content(ids, v.minutes, v.smooth, marks).dump(),
                      dashboard::overview_content_by_steps(ids, v.minutes, v.smooth, marks).dump())
                << ids.size() << " boards";
        }
        for (const char* tab : {"SC_BIG", "SC_3001", "SC_SMALL", "SC_ONE", "SC_NOSOC", "SC_GHOST", ""}) {
            std::optional<std::string> t = tab;
            nh3::access::ClearMarks marks = nh3::access::ClearMarks::same_for({tab}, v.mark);
            if (auto it = v.own.find(tab); it != v.own.end()) marks.by_board[tab] = it->second;
            const ClearMark* mark = marks.mark_for(tab);
            core::ClockOverride same_moment([t = core::now()] { return t; });
            std::string fast = dashboard::board_content(t, v.minutes, v.smooth, mark).dump();
            EXPECT_EQ(fast, dashboard::board_content_by_steps(t, v.minutes, v.smooth, mark).dump()) << tab;
        }
    }
}

}  // namespace
