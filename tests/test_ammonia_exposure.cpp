// Exposure averages: hand-computed fixtures, and the running form against a plain recomputation.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ammonia/exposure.hpp"

using namespace nh3::ammonia;

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

ExposureState fed(const std::vector<TimedPpm>& readings) {
    ExposureState s;
    for (const TimedPpm& r : readings) add_reading(s, r.t, r.ppm);
    return s;
}

Micros sec(long long s) { return s * SECOND; }

}  // namespace

TEST(Exposure, HandComputedFixtures) {
    struct Case {
        const char* name;
        std::vector<TimedPpm> readings;
        double stel_ppm;
        Micros stel_known;
        bool stel_complete;
    };
    // 15 minutes = 900 s; each reading stands until the next, at most 60 s.
    std::vector<TimedPpm> steady;  // 901 readings at 1 Hz of 10 ppm, then 0 ppm after 300 more
    for (int i = 0; i <= 900; ++i) steady.push_back({sec(i), 10});
    const Case cases[] = {
        {"irregular spacing",
         {{sec(0), 10}, {sec(10), 20}, {sec(40), 40}, {sec(45), 0}},
         // 10x10 + 20x30 + 40x5 over 45 s
         (100.0 + 600.0 + 200.0) / 45.0,
         sec(45),
         false},
        {"gap over 60 s: only 60 s of the 10 ppm stand",
         {{sec(0), 0}, {sec(780), 10}, {sec(900), 10}},
         // 0 ppm stands 60 s (the rest of its 780 s gap is unknown), 10 ppm stands 60 s
         (0.0 * 60 + 10.0 * 60) / 120.0,
         sec(120),
         false},
        {"steady 1 Hz over the whole span", steady, 10.0, sec(900), true},
        {"readings at one PC time count as their mean",
         {{sec(0), 10}, {sec(0), 30}, {sec(10), 50}, {sec(10), 70}, {sec(20), 0}},
         (20.0 * 10 + 60.0 * 10) / 20.0,
         sec(20),
         false},
        {"a reading without value is unknown time", {{sec(0), 10}, {sec(30), NaN}, {sec(60), 0}}, 10.0, sec(30), false},
    };
    for (const Case& k : cases) {
        ExposureAverage a = stel_average(fed(k.readings));
        EXPECT_NEAR(a.ppm, k.stel_ppm, 1e-9) << k.name;
        EXPECT_EQ(a.known, k.stel_known) << k.name;
        EXPECT_EQ(a.complete, k.stel_complete) << k.name;
        ExposureAverage plain = time_weighted_average(k.readings, STEL_SPAN);
        EXPECT_NEAR(plain.ppm, k.stel_ppm, 1e-9) << k.name;
        EXPECT_EQ(plain.known, k.stel_known) << k.name;
        EXPECT_EQ(plain.complete, k.stel_complete) << k.name;
    }
}

TEST(Exposure, IncompleteWhenMoreThanATenthIsUnknown) {
    // The last 900 s: 1 Hz readings from 0 to 300 s, a gap of g seconds, 1 Hz again up to 900 s.
    // The reading before the gap stands 60 s, so g - 60 s are unknown; a tenth of the span is 90 s.
    struct Case {
        long long gap;
        bool complete;
    };
    for (Case k : {Case{60, true}, Case{150, true}, Case{151, false}, Case{400, false}}) {
        std::vector<TimedPpm> readings;
        for (long long t = 0; t <= 300; ++t) readings.push_back({sec(t), 5});
        for (long long t = 300 + k.gap; t <= 900; ++t) readings.push_back({sec(t), 5});
        ExposureAverage a = stel_average(fed(readings));
        EXPECT_EQ(a.known, sec(900 - k.gap + 60)) << k.gap;
        EXPECT_EQ(a.complete, k.complete) << k.gap;
        EXPECT_EQ(a.ppm, 5.0) << k.gap;
        EXPECT_EQ(time_weighted_average(readings, STEL_SPAN).complete, k.complete) << k.gap;
    }
}

TEST(Exposure, EightHoursAndOneRowAtOneHertzEqualsPlainRecomputation) {
    std::vector<TimedPpm> readings;
    ExposureState s;
    const long long rows = 8 * 3600 + 1;
    for (long long i = 0; i < rows; ++i) {
        // A slow wave with a fast ripple, and a few rows sharing a PC time.
        double ppm = 20 + 15 * std::sin(static_cast<double>(i) / 900.0) + 3 * std::sin(static_cast<double>(i) / 7.0);
        Micros t = sec(i - (i % 97 == 0 ? 1 : 0));
        readings.push_back({t, ppm});
        add_reading(s, t, ppm);
    }
    ExposureAverage twa = twa_average(s), twa_plain = time_weighted_average(readings, TWA_SPAN);
    ExposureAverage stel = stel_average(s), stel_plain = time_weighted_average(readings, STEL_SPAN);
    EXPECT_NEAR(twa.ppm, twa_plain.ppm, 1e-9 * twa_plain.ppm);
    EXPECT_EQ(twa.known, twa_plain.known);
    EXPECT_TRUE(twa.complete);
    EXPECT_NEAR(stel.ppm, stel_plain.ppm, 1e-9 * stel_plain.ppm);
    EXPECT_EQ(stel.known, stel_plain.known);
    EXPECT_EQ(twa.known, TWA_SPAN);
}

TEST(Exposure, ClockSetBackStartsAgain) {
    std::vector<TimedPpm> readings = {{sec(1000), 50}, {sec(1010), 50}, {sec(500), 4}, {sec(520), 6}};
    ExposureAverage a = stel_average(fed(readings));
    EXPECT_EQ(a.known, sec(20));
    EXPECT_NEAR(a.ppm, 4.0, 1e-12);
    EXPECT_EQ(time_weighted_average(readings, STEL_SPAN).known, sec(20));
}

TEST(Exposure, NothingKnownIsNoValue) {
    EXPECT_TRUE(std::isnan(stel_average(ExposureState{}).ppm));
    EXPECT_FALSE(stel_average(ExposureState{}).complete);
    EXPECT_TRUE(std::isnan(twa_average(fed({{sec(0), 3}})).ppm));
}
