// A board's exposure kept by the job on the follower: started from the kept rows, fed with the rows
// that follow, equal to the averages computed afresh, started again when the calibration changes,
// and the same per row as forwarding used to count it on its own.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "access/calibration_store.hpp"
#include "access/exposure_state.hpp"
#include "access/follower.hpp"
#include "access/live_state.hpp"
#include "access/live_tail.hpp"
#include "access/nh3_column.hpp"
#include "access/table.hpp"
#include "core/device_id.hpp"
#include "core/live_growth.hpp"
#include "core/live_layout.hpp"
#include "tests/support/live_data.hpp"
#include "tests/support/recording_fixtures.hpp"
#include "tests/support/station.hpp"

using namespace nh3;
using namespace nh3::testsupport;
using namespace std::chrono_literals;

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

void append(const std::string& id, const std::string& text) {
    std::ofstream(*core::live_file_path(id), std::ios::app) << text;
    core::live_file_grew(core::live_file_name(id));
}

// The follower and the exposure job over a data folder of the test's own.
struct ExposureJob : ::testing::Test {
    OwnDataDir data;
    void SetUp() override {
        access::forget_live_states();
        access::forget_exposures();
        access::start_follower();
        access::start_exposure();
    }
    void TearDown() override {
        access::stop_exposure();
        access::stop_follower();
        access::forget_exposures();
        access::forget_live_states();
    }
};

}  // namespace

TEST_F(ExposureJob, FollowsTheRowsAndTheCalibration) {
    write_file(data.path() / "calibration.json", CURVE_A);
    access::load_calibration_file();
    EXPECT_FALSE(access::board_exposure("EXP_A").has_value()) << "no live file";

    // 20 minutes at one reading every 2 s: 21000 ohm (12.5 ppm), the last 5 minutes 16500 (18.75).
    std::vector<LiveRow> rows;
    long long ts = 1;
    for (long long ago = 1200; ago > 300; ago -= 2) rows.push_back(reading(ago, ts++, 21000));
    write_file(*core::live_file_path("EXP_A"), live_text("EXP_A", rows));
    core::live_file_grew(core::live_file_name("EXP_A"));
    ASSERT_TRUE(wait_until([] {
        auto e = access::board_exposure("EXP_A");
        return e && e->stel.complete && e->stel.ppm == 12.5;
    }));
    EXPECT_FALSE(access::board_exposure("EXP_A")->twa.complete);

    // New rows are fed as they come: 5 more minutes at 18.75 ppm.
    std::string text;
    for (long long ago = 300; ago >= 0; ago -= 2) text += live_line(reading(ago, ts++, 16500), "EXP_A");
    append("EXP_A", text);
    // The last 900 s: 600 s at 12.5 ppm, 300 s at 18.75 ppm (the last reading stands for nothing yet).
    ASSERT_TRUE(wait_until([] {
        auto e = access::board_exposure("EXP_A");
        return e && e->stel.known == 900 * ammonia::SECOND;
    }));
    EXPECT_NEAR(access::board_exposure("EXP_A")->stel.ppm, (600 * 12.5 + 300 * 18.75) / 900, 1e-9);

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

// Forwarding once kept its own running averages, fed with each row it handed out; the one state
// must give each row the averages that way gave it. That way stays here as the reference.
TEST_F(ExposureJob, EachRowHasTheAveragesForwardingCountedOnItsOwn) {
    write_file(data.path() / "calibration.json", CURVE_A);
    access::load_calibration_file();
    write_file(*core::live_file_path("EXP_A"), std::string(core::LIVE_HEADER) + "\n");
    core::live_file_grew(core::live_file_name("EXP_A"));
    ASSERT_TRUE(wait_until([] { return access::board_exposure("EXP_A").has_value(); }));

    // A subscriber of the test's own sees each row with its offset and generation, as forwarding does.
    access::SubscriptionPtr rows = access::subscribe({"reference", nullptr});
    // Irregular spacing, a gap over a minute, readings at one PC time, a reading without R2.
    const long long agos[] = {3000, 2998, 2990, 2990, 2989, 2900, 2899, 2850, 2849, 2700, 2650, 2649, 2600};
    const double r2s[] = {21000, 18000, 16500, 14000, 0, 21000, 20000, 12000, 13000, 21000, 15000, 17000, 19000};
    std::string text;
    for (std::size_t i = 0; i < std::size(agos); ++i) {
        LiveRow r = reading(agos[i], static_cast<long long>(i) + 1, r2s[i]);
        if (r2s[i] == 0) r.r2_ohm.clear();
        text += live_line(r, "EXP_A");
    }
    append("EXP_A", text);

    const ammonia::Calibration& curve = *access::curve_of(*access::current_calibrations(), "EXP_A");
    ammonia::ExposureState reference;
    std::size_t seen = 0;
    for (int tries = 0; tries < 50 && seen < std::size(agos); ++tries) {
        access::wait_for_rows(rows, 200ms);
        for (const access::FollowedRows& batch : access::take_rows(rows, 1000)) {
            for (const access::FollowedRow& row : batch.rows) {
                auto t = access::parse_pc_time_iso(row.fields[0]);
                ASSERT_TRUE(t.has_value());
                const double r2 = row.fields[3].empty() ? std::nan("") : std::stod(row.fields[3]);
                ammonia::add_reading(reference, *t, ammonia::nh3_ppm(curve, r2, 21.5, 40));
                auto got = access::exposure_at_row("EXP_A", batch.generation, row.end, 5s);
                ASSERT_TRUE(got.has_value()) << "row " << seen;
                const ammonia::ExposureAverage stel = ammonia::stel_average(reference);
                const ammonia::ExposureAverage twa = ammonia::twa_average(reference);
                EXPECT_EQ(got->stel.known, stel.known) << "row " << seen;
                EXPECT_EQ(got->stel.complete, stel.complete) << "row " << seen;
                EXPECT_EQ(got->twa.known, twa.known) << "row " << seen;
                if (std::isnan(stel.ppm)) {
                    EXPECT_TRUE(std::isnan(got->stel.ppm)) << "row " << seen;
                } else {
                    EXPECT_DOUBLE_EQ(got->stel.ppm, stel.ppm) << "row " << seen;
                    EXPECT_DOUBLE_EQ(got->twa.ppm, twa.ppm) << "row " << seen;
                }
                ++seen;
            }
        }
    }
    access::unsubscribe(rows);
    EXPECT_EQ(seen, std::size(agos));
    // A board without a calibration has no averages, at once.
    EXPECT_FALSE(access::exposure_at_row("OTHER", 1, 100, 0ms).has_value());
}
