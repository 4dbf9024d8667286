// The calibration curve: the README's worked example, sorting, refused point sets, the T/RH
// correction, one gas point, and readings that give no value.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ammonia/calibration.hpp"

using namespace nh3::ammonia;

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

// The README's example: clean air at 30 kOhm, 25 ppm at 12 kOhm, 100 ppm at 5 kOhm.
Calibration example() {
    Calibration c;
    c.points = {{30000, 0, {}, {}, {}, {}, {}}, {12000, 25, {}, {}, {}, {}, {}}, {5000, 100, {}, {}, {}, {}, {}}};
    return c;
}

CalibrationPoint point(double r2, double ppm) {
    CalibrationPoint p;
    p.r2_ohm = r2;
    p.ppm = ppm;
    return p;
}

}  // namespace

TEST(Calibration, WorkedExampleByHand) {
    const Calibration c = example();
    struct Case {
        double r2, ppm;
        const char* why;
    };
    const double geometric = std::sqrt(12000.0 * 5000.0);
    // Beyond 5 kOhm the last segment goes on: ppm = 100 * (R / 5000)^(ln 4 / ln(5/12)).
    const double beyond = 100 * std::pow(2500.0 / 5000.0, std::log(4.0) / std::log(5000.0 / 12000.0));
    const Case cases[] = {
        {40000, 0, "above clean air: 0 ppm"},
        {30000, 0, "at clean air: 0 ppm"},
        {21000, 12.5, "half way from clean air to 25 ppm, straight in R"},
        {12000, 25, "on the first gas point"},
        {geometric, 50, "log-log half way: the geometric means"},
        {5000, 100, "on the last gas point"},
        {2500, beyond, "the last segment extended"},
    };
    for (const Case& k : cases) {
        EXPECT_NEAR(nh3_ppm(c, k.r2, 20, 50), k.ppm, 1e-9 * std::max(1.0, k.ppm)) << k.why;
    }
    EXPECT_NEAR(beyond, 299.69, 0.01);  // the README gives it rounded: 299.7 ppm at 2500 Ω
}

TEST(Calibration, PointsAreSortedByFallingResistance) {
    CheckedPoints checked = check_points({point(5000, 100), point(30000, 0), point(12000, 25)});
    ASSERT_EQ(checked.error, "");
    ASSERT_EQ(checked.points.size(), 3u);
    EXPECT_EQ(checked.points[0].r2_ohm, 30000);
    EXPECT_EQ(checked.points[1].r2_ohm, 12000);
    EXPECT_EQ(checked.points[2].r2_ohm, 5000);

    ParsedCalibrations parsed = parse_calibrations(
        R"({"boards": {"B": {"points": [{"r2_ohm": 5000, "ppm": 100}, {"r2_ohm": 30000, "ppm": 0},
           {"r2_ohm": 12000, "ppm": 25}], "t_c": 20, "rh_pct": 50}}})");
    ASSERT_EQ(parsed.error, "");
    EXPECT_NEAR(nh3_ppm(parsed.boards.at("B"), 21000, NaN, NaN), 12.5, 1e-12);
}

TEST(Calibration, RefusedPointSetsSayWhich) {
    struct Case {
        std::vector<CalibrationPoint> points;
        std::string message;
    };
    const Case cases[] = {
        {{point(30000, 0), point(12000, 25), point(12000, 40)},
         "points 2 and 3: two points at one resistance (12000 \u03a9)"},
        {{point(30000, 0), point(12000, 25), point(5000, 10)},
         "points 2 and 3: a higher concentration at a higher resistance (25 ppm at 12000 \u03a9, 10 ppm at 5000 "
         "\u03a9): the resistance must fall as the concentration rises"},
        {{point(12000, 25), point(30000, 0), point(40000, 5)},
         "points 2 and 3: a higher concentration at a higher resistance (5 ppm at 40000 \u03a9, 0 ppm at 30000 "
         "\u03a9): the resistance must fall as the concentration rises"},
        {{point(30000, 0), point(20000, 25), point(12000, 25)},
         "points 2 and 3: two points at one concentration (25 ppm)"},
        {{point(30000, 0), point(0, 25)}, "point 2: r2_ohm must be a positive number (got 0)"},
        {{point(-5, 25)}, "point 1: r2_ohm must be a positive number (got -5)"},
        {{point(30000, -1)}, "point 1: ppm must be a number at or above 0 (got -1)"},
        {{point(30000, NaN)}, "point 1: ppm must be a number at or above 0 (got nan)"},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(check_points(k.points).error, k.message);
    }
    // In the file the message names the board too.
    ParsedCalibrations parsed = parse_calibrations(
        R"({"boards": {"ESP32_A": {"points": [{"r2_ohm": 30000, "ppm": 0}, {"r2_ohm": 30000, "ppm": 25}]}}})");
    EXPECT_EQ(parsed.error, "board \"ESP32_A\", points 1 and 2: two points at one resistance (30000 \u03a9)");
    EXPECT_TRUE(parsed.boards.empty());
}

TEST(Calibration, FileFormsRefused) {
    const char* texts[] = {
        "{",
        "[]",
        R"({"boards": []})",
        R"({"boards": {"A": {"points": {}}}})",
        R"({"boards": {"A": {"points": [{"r2_ohm": "x", "ppm": 0}]}}})",
        R"({"boards": {"A": {"points": [{"ppm": 0}]}}})",
        R"({"boards": {"A": {"points": [], "k_t": "0.01"}}})",
    };
    for (const char* text : texts) {
        EXPECT_NE(parse_calibrations(text).error, "") << text;
    }
}

TEST(Calibration, TemperatureAndHumidityCorrection) {
    Calibration c = example();
    c.t_c = 20;
    c.rh_pct = 50;
    c.k_t = -0.01;  // the resistance falls 1 % per degree above the points' temperature
    c.k_rh = 0.005;
    // At 30 C and 50 %RH a reading of 10800 is 12000 at the points' conditions: 25 ppm.
    EXPECT_NEAR(corrected_r2(c, 10800, 30, 50), 12000, 1e-9);
    EXPECT_NEAR(nh3_ppm(c, 10800, 30, 50), 25, 1e-9);
    // 20 C, 70 %RH: the divisor is 1.1.
    EXPECT_NEAR(nh3_ppm(c, 13200, 20, 70), 25, 1e-9);
    // Without T (or RH) in the row that correction is left out.
    EXPECT_NEAR(nh3_ppm(c, 13200, NaN, 70), 25, 1e-9);
    EXPECT_NEAR(nh3_ppm(c, 12000, 35, NaN), nh3_ppm(c, 12000 / 0.85, 20, 50), 1e-9);
    // A divisor at or below zero gives no value rather than a negative resistance.
    EXPECT_TRUE(std::isnan(nh3_ppm(c, 12000, 130, 50)));
}

TEST(Calibration, OneGasPointAndIncompleteSets) {
    Calibration c;
    c.points = {point(30000, 0), point(12000, 25)};
    EXPECT_TRUE(has_curve(c));
    EXPECT_NEAR(nh3_ppm(c, 21000, NaN, NaN), 12.5, 1e-12);
    // Beyond the only gas point its straight segment goes on.
    EXPECT_NEAR(nh3_ppm(c, 6000, NaN, NaN), 25.0 * 24000 / 18000, 1e-12);

    Calibration clean_only;
    clean_only.points = {point(30000, 0)};
    EXPECT_FALSE(has_curve(clean_only));
    EXPECT_TRUE(std::isnan(nh3_ppm(clean_only, 40000, NaN, NaN)));

    Calibration one_gas;
    one_gas.points = {point(12000, 25)};
    EXPECT_FALSE(has_curve(one_gas));
    EXPECT_TRUE(std::isnan(nh3_ppm(one_gas, 12000, NaN, NaN)));

    // Two gas points without clean air: the log-log line, both ways.
    Calibration gas_only;
    gas_only.points = {point(12000, 25), point(5000, 100)};
    EXPECT_NEAR(nh3_ppm(gas_only, std::sqrt(12000.0 * 5000.0), NaN, NaN), 50, 1e-9);
    EXPECT_LT(nh3_ppm(gas_only, 30000, NaN, NaN), 25);
    EXPECT_GT(nh3_ppm(gas_only, 30000, NaN, NaN), 0);

    EXPECT_TRUE(std::isnan(nh3_ppm(Calibration{}, 12000, NaN, NaN)));
}

TEST(Calibration, ReadingsWithoutUsableR2GiveNoValue) {
    const Calibration c = example();
    for (double r2 : {NaN, 0.0, -0.0, -12000.0, Inf, -Inf}) {
        EXPECT_TRUE(std::isnan(nh3_ppm(c, r2, 20, 50))) << r2;
    }
}

TEST(Calibration, FileFormRoundTrips) {
    ParsedCalibrations parsed = parse_calibrations(
        R"({"boards": {"<id>": {"points": [{"r2_ohm": 30000, "ppm": 0}, {"r2_ohm": 12000, "ppm": 25},
           {"r2_ohm": 5000, "ppm": 100, "from": "2025-03-14T09:00:00", "to": "2025-03-14T09:05:00", "t_c": 21.5,
           "rh_pct": 40, "rows": 300}], "t_c": 20, "rh_pct": 50, "k_t": 0.0, "k_rh": 0.0}}})");
    ASSERT_EQ(parsed.error, "");
    ParsedCalibrations again = calibrations_from_json(calibrations_json(parsed.boards));
    ASSERT_EQ(again.error, "");
    EXPECT_EQ(calibrations_json(again.boards), calibrations_json(parsed.boards));
    const CalibrationPoint& last = again.boards.at("<id>").points.back();
    EXPECT_EQ(last.from, "2025-03-14T09:00:00");
    EXPECT_EQ(last.rows, 300);
    EXPECT_EQ(last.t_c, 21.5);
}
