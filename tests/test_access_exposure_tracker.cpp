// A board's exposure kept up to date from its kept rows: fed with the rows that came since the
// last call, equal to the averages computed afresh, and started again when the calibration
// changes or a row comes in between.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "access/calibration_store.hpp"
#include "access/exposure_tracker.hpp"
#include "core/device_id.hpp"
#include "tests/support/live_data.hpp"
#include "tests/support/recording_fixtures.hpp"
#include "tests/support/station.hpp"

using namespace nh3;
using namespace nh3::testsupport;

namespace {

const char* CURVE_A =
    R"({"boards": {"EXP_A": {"points": [{"r2_ohm": 30000, "ppm": 0}, {"r2_ohm": 12000, "ppm": 25}]}}})";
// The same board calibrated so that every reading reads twice the ppm.
const char* CURVE_B =
    R"({"boards": {"EXP_A": {"points": [{"r2_ohm": 30000, "ppm": 0}, {"r2_ohm": 12000, "ppm": 50}]}}})";

// One base time for every row, so the spans between rows are exactly as written.
const auto BASE = std::chrono::system_clock::now();

LiveRow reading(long long seconds_ago, long long ts, double r2) {
    LiveRow r;
    r.t_pc = local_time_text(BASE - std::chrono::seconds(seconds_ago), 'T');
    r.ts_ms = std::to_string(ts);
    r.r2_ohm = std::to_string(r2);
    return r;
}

}  // namespace

TEST(ExposureTracker, FollowsTheRowsAndTheCalibration) {
    OwnDataDir data;
    access::forget_exposures();
    write_file(data.path() / "calibration.json", CURVE_A);
    access::load_calibration_file();
    EXPECT_FALSE(access::board_exposure("EXP_A").has_value()) << "no live file";

    // 20 minutes at one reading every 2 s: 21000 ohm (12.5 ppm), the last 5 minutes 16500 (18.75).
    std::vector<LiveRow> rows;
    long long ts = 1;
    for (long long ago = 1200; ago > 300; ago -= 2) rows.push_back(reading(ago, ts++, 21000));
    write_file(*core::live_file_path("EXP_A"), live_text("EXP_A", rows));
    std::optional<access::BoardExposure> e = access::board_exposure("EXP_A");
    ASSERT_TRUE(e.has_value());
    EXPECT_TRUE(e->stel.complete);
    EXPECT_DOUBLE_EQ(e->stel.ppm, 12.5);
    EXPECT_FALSE(e->twa.complete);

    // New rows are fed as they come: 5 more minutes at 18.75 ppm.
    std::vector<LiveRow> more;
    for (long long ago = 300; ago >= 0; ago -= 2) more.push_back(reading(ago, ts++, 16500));
    std::string text;
    for (const LiveRow& r : more) text += live_line(r, "EXP_A");
    std::ofstream(*core::live_file_path("EXP_A"), std::ios::app) << text;
    e = access::board_exposure("EXP_A");
    ASSERT_TRUE(e.has_value());
    // The last 900 s: 600 s at 12.5 ppm, 300 s at 18.75 ppm (the last reading stands for nothing yet).
    EXPECT_NEAR(e->stel.ppm, (600 * 12.5 + 300 * 18.75) / 900, 1e-9);
    EXPECT_EQ(e->stel.known, 900 * ammonia::SECOND);

    // A calibration change recomputes from the kept rows: every value doubles.
    write_file(data.path() / "calibration.json", CURVE_B);
    ASSERT_TRUE(wait_until([] {
        auto again = access::board_exposure("EXP_A");
        return again && std::abs(again->stel.ppm - (600 * 25.0 + 300 * 37.5) / 900) < 1e-9;
    }));

    // A board whose calibration goes has no exposure.
    write_file(data.path() / "calibration.json", R"({"boards": {}})");
    EXPECT_TRUE(wait_until([] { return !access::board_exposure("EXP_A").has_value(); }));
}
