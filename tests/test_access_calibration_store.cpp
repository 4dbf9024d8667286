// The calibration file: read at start, a hand edit taken up without restart, a bad file refused
// with the last good one kept, and points added and removed through the station.
#include <gtest/gtest.h>

#include "access/calibration_store.hpp"
#include "tests/support/live_data.hpp"
#include "tests/support/station.hpp"

using namespace nh3;
using namespace std::chrono_literals;

namespace {

const char* GOOD = R"({"boards": {"ESP32_A": {"points": [{"r2_ohm": 30000, "ppm": 0}, {"r2_ohm": 12000, "ppm": 25},
    {"r2_ohm": 5000, "ppm": 100}], "t_c": 20, "rh_pct": 50, "k_t": 0.0, "k_rh": 0.0}}})";

std::size_t points_of(std::string_view id) {
    auto set = access::current_calibrations();
    const ammonia::Calibration* c = access::calibration_of(*set, id);
    return c ? c->points.size() : 0;
}

ammonia::CalibrationPoint point(double r2, double ppm) {
    ammonia::CalibrationPoint p;
    p.r2_ohm = r2;
    p.ppm = ppm;
    return p;
}

}  // namespace

TEST(CalibrationStore, ReadAtStartAndHandEditsTakenUp) {
    testsupport::OwnDataDir data;
    testsupport::write_file(data.path() / "calibration.json", GOOD);
    access::load_calibration_file();
    EXPECT_EQ(points_of("ESP32_A"), 3u);

    // A hand edit (here a new file renamed over the old, as editors save) shows within 2 s.
    const std::string edited = R"({"boards": {"ESP32_A": {"points": [{"r2_ohm": 30000, "ppm": 0},
        {"r2_ohm": 12000, "ppm": 25}]}, "ESP32_B": {"points": [{"r2_ohm": 9000, "ppm": 0}]}}})";
    testsupport::write_file(data.path() / "edit.tmp", edited);
    std::filesystem::rename(data.path() / "edit.tmp", data.path() / "calibration.json");
    EXPECT_TRUE(testsupport::wait_until([] { return points_of("ESP32_A") == 2 && points_of("ESP32_B") == 1; }, 2s));

    // A bad edit is refused: the last good calibration stays in force.
    const auto version = access::current_calibrations()->version;
    testsupport::write_file(data.path() / "calibration.json",
                            R"({"boards": {"ESP32_A": {"points": [{"r2_ohm": 5000, "ppm": 0},
                                {"r2_ohm": 12000, "ppm": 25}]}}})");
    // The refusal is a look at the file that changes nothing; give it the time a look takes.
    EXPECT_FALSE(testsupport::wait_until([&] { return access::current_calibrations()->version != version; }, 1500ms));
    EXPECT_EQ(points_of("ESP32_A"), 2u);
    EXPECT_EQ(points_of("ESP32_B"), 1u);
}

TEST(CalibrationStore, PointsAddedAndRemovedThroughTheFile) {
    testsupport::OwnDataDir data;
    access::load_calibration_file();  // no file: no board calibrated
    EXPECT_EQ(points_of("ESP32_A"), 0u);

    ammonia::CalibrationPoint clean = point(30000, 0);
    clean.t_c = 22;
    clean.rh_pct = 40;
    clean.from = "2025-03-14T09:00:00";
    clean.to = "2025-03-14T09:05:00";
    EXPECT_EQ(access::add_calibration_point("ESP32_A", clean), "");
    ammonia::CalibrationPoint gas = point(12000, 25);
    gas.t_c = 24;
    gas.rh_pct = 50;
    EXPECT_EQ(access::add_calibration_point("ESP32_A", gas), "");
    // A point that contradicts the others is refused with the reason; nothing changes.
    EXPECT_EQ(access::add_calibration_point("ESP32_A", point(40000, 50)),
              "points 1 and 3: a higher concentration at a higher resistance (50 ppm at 40000 \u03a9, 0 ppm at "
              "30000 \u03a9): the resistance must fall as the concentration rises");

    // The file holds what the station holds, and reads back alone.
    ammonia::ParsedCalibrations file =
        ammonia::parse_calibrations(testsupport::read_file(data.path() / "calibration.json"));
    ASSERT_EQ(file.error, "");
    const ammonia::Calibration& c = file.boards.at("ESP32_A");
    ASSERT_EQ(c.points.size(), 2u);
    EXPECT_EQ(c.points[0].from, "2025-03-14T09:00:00");
    EXPECT_DOUBLE_EQ(c.t_c, 23);
    EXPECT_DOUBLE_EQ(c.rh_pct, 45);
    EXPECT_FALSE(std::filesystem::exists(data.path() / "calibration.json.new"));

    EXPECT_EQ(access::remove_calibration_point("ESP32_A", 0), "");
    EXPECT_EQ(points_of("ESP32_A"), 1u);
    EXPECT_EQ(access::current_calibrations()->boards.at("ESP32_A").points[0].ppm, 25);
    EXPECT_EQ(access::remove_calibration_point("ESP32_A", 5), "no such point");
    access::load_calibration_file();  // as a restart reads it
    EXPECT_EQ(points_of("ESP32_A"), 1u);
}
