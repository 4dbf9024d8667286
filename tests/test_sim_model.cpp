// The simulator's command line and the signals its boards send.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <variant>
#include <vector>

#include "sim/options.hpp"
#include "sim/signals.hpp"

using namespace nh3;

namespace {

using namespace nh3::sim;

// The views in args point into string literals at each call, so they outlive the vector. The
// result is a variant: options, help, version or an error with its text.
ParsedOptions parse(std::vector<std::string_view> args) { return parse_options(args); }

TEST(SimOptions, DefaultsWithoutArguments) {
    auto parsed = parse({});
    ASSERT_TRUE(std::holds_alternative<SimOptions>(parsed));
    const auto& o = std::get<SimOptions>(parsed);
    EXPECT_EQ(o.boards, 1);
    EXPECT_EQ(o.duration_s, 60.0);
    EXPECT_EQ(o.station, "255.255.255.255");
    EXPECT_EQ(o.disc_port, 50000);
    // 0 means that --ws was not given; an explicit "--ws 0" is refused in the bad-argument cases.
    EXPECT_EQ(o.ws_port, 0);
    EXPECT_FALSE(o.resend || o.restart_clock || o.drop || o.bad_lines || o.event);
    EXPECT_EQ(o.event_length_s, 660.0);
}

TEST(SimOptions, EveryOptionInBothForms) {
    auto parsed = parse({"--boards", "4", "--rate=2.5", "--duration", "3", "--seed=9", "--station", "127.0.0.1",
                         "--disc-port=6000", "--ws", "8081", "--event", "--resend", "--restart-clock", "--drop",
                         "--bad-lines", "--event-length=22"});
    // The streamed text is evaluated only when the assertion fails; on success
    // std::get<OptionError> would throw, as the variant holds SimOptions.
    ASSERT_TRUE(std::holds_alternative<SimOptions>(parsed)) << std::get<OptionError>(parsed).text;
    const auto& o = std::get<SimOptions>(parsed);
    EXPECT_EQ(o.boards, 4);
    EXPECT_EQ(o.rate_hz, 2.5);
    EXPECT_EQ(o.duration_s, 3.0);
    EXPECT_EQ(o.seed, 9u);
    EXPECT_EQ(o.station, "127.0.0.1");
    EXPECT_EQ(o.disc_port, 6000);
    EXPECT_EQ(o.ws_port, 8081);
    EXPECT_TRUE(o.event && o.resend && o.restart_clock && o.drop && o.bad_lines);
    EXPECT_EQ(o.event_length_s, 22.0);
    // A length alone plays the event.
    EXPECT_TRUE(std::get<SimOptions>(parse({"--event-length", "30"})).event);
}

TEST(SimOptions, HelpAndVersion) {
    EXPECT_TRUE(std::holds_alternative<ShowHelp>(parse({"--help"})));
    EXPECT_TRUE(std::holds_alternative<ShowVersion>(parse({"--version"})));
    EXPECT_TRUE(std::holds_alternative<ShowHelp>(parse({"--boards", "2", "--help"})));
}

// Each case must end in an OptionError whose text contains the offending argument. That covers
// missing values, values out of range, trailing letters ("5s"), a value given to a plain flag
// ("--resend=yes") and unknown or stray words.
TEST(SimOptions, BadArgumentsAreRefusedWithTheirName) {
    struct Case {
        std::vector<std::string_view> args;
        std::string_view named;
    };
    const Case cases[] = {
        {{"--boards", "0"}, "--boards"},
        {{"--boards", "x"}, "--boards"},
        {{"--boards"}, "--boards"},
        {{"--boards", "1001"}, "--boards"},
        {{"--rate", "0"}, "--rate"},
        {{"--rate", "-1"}, "--rate"},
        {{"--rate", "nan"}, "--rate"},
        {{"--duration", "0"}, "--duration"},
        {{"--duration", "5s"}, "--duration"},
        {{"--seed", "-3"}, "--seed"},
        {{"--ws", "70000"}, "--ws"},
        {{"--ws", "0"}, "--ws"},
        {{"--disc-port", ""}, "--disc-port"},
        {{"--station", ""}, "--station"},
        {{"--resend=yes"}, "--resend"},
        {{"--event-length", "0.5"}, "--event-length"},
        {{"--event-length"}, "--event-length"},
        {{"--frobnicate"}, "--frobnicate"},
        {{"extra"}, "extra"},
        {{"-h"}, "-h"},
    };
    for (const auto& c : cases) {
        auto parsed = parse(c.args);
        ASSERT_TRUE(std::holds_alternative<OptionError>(parsed)) << c.named;
        EXPECT_NE(std::get<OptionError>(parsed).text.find(c.named), std::string::npos)
            << std::get<OptionError>(parsed).text;
    }
}

// The number has at least two digits and grows to the width of the board count, so all ids of a
// run have the same length: board 7 of 150 is SIM_007.
TEST(SimOptions, BoardIdsAreNumberedAndWidenWithTheirCount) {
    EXPECT_EQ(board_id(1, 4), "SIM_01");
    EXPECT_EQ(board_id(12, 12), "SIM_12");
    EXPECT_EQ(board_id(7, 150), "SIM_007");
    EXPECT_EQ(board_id(150, 150), "SIM_150");
}

// The concentration rises in a straight line to 50 ppm at 60 s, holds until 180 s and falls back
// to 0 at 660 s. Half way up (30 s) and half way down (420 s) both give 25, and times before the
// start or after the end give 0.
TEST(SimSignals, EventPlaysAKnownProfileAlongTheExampleCurve) {
    struct Case {
        double since_s;
        double ppm;
    };
    const Case profile[] = {{-5, 0}, {0, 0}, {30, 25}, {60, 50}, {150, 50}, {180, 50}, {420, 25}, {660, 0}, {5000, 0}};
    for (const auto& c : profile) EXPECT_NEAR(event_ppm(c.since_s), c.ppm, 1e-9) << c.since_s;
    // The same profile played in 22 s instead of 660: every time a thirtieth.
    for (const auto& c : profile) EXPECT_NEAR(event_ppm(c.since_s / 30, 22), c.ppm, 1e-9) << c.since_s / 30;
    // The README's example points, and the geometric mean half way between the gas points.
    const Case curve[] = {{0, 30000}, {12.5, 21000}, {25, 12000}, {50, std::sqrt(12000.0 * 5000.0)}, {100, 5000}};
    // Case is reused with other meanings here: since_s holds the ppm and ppm the expected ohms.
    // From 0 to 25 ppm the curve is linear, so 12.5 gives 21000. Above that it is a straight line
    // in log-log terms: 50 is the geometric middle of 25 and 100, so R2 is sqrt(12000 * 5000),
    // about 7746.
    for (const auto& c : curve) EXPECT_NEAR(example_r2(c.since_s), c.ppm, 1e-6) << c.since_s;
}

TEST(SimSignals, ReadingsStayPlausibleOverADay) {
    for (int index = 1; index <= 8; ++index) {
        BoardModel board = make_board("SIM_0" + std::to_string(index), index, 42);
        // A step of 97 s gives 891 readings per board over the 24 hours, with time only moving
        // forward.
        for (double t = 0; t < 86400; t += 97) {
            Reading r = sample(board, t);
            EXPECT_NEAR(r.freq_hz, 10000.0, 400.0) << t;
            EXPECT_GE(r.r2_ohm, 10000.0);
            EXPECT_LE(r.r2_ohm, 50000.0);
            EXPECT_GT(r.t_c, 10.0);
            EXPECT_LT(r.t_c, 30.0);
            EXPECT_GE(r.rh_pct, 0.0);
            EXPECT_LE(r.rh_pct, 100.0);
            EXPECT_NEAR(r.p_hpa, 1013.0, 10.0);
            EXPECT_GE(r.soc, 0);
            EXPECT_LE(r.soc, 100);
        }
    }
}

TEST(SimSignals, DailyWavesMoveWithinACompressedDay) {
    BoardModel board = make_board("SIM_01", 1, 7);
    // Both extremes start far outside any temperature, so the first reading replaces them.
    double lo = 1e9, hi = -1e9;
    for (double t = 0; t < DAY_S; t += 10) {
        double tc = sample(board, t).t_c;
        lo = std::min(lo, tc);
        hi = std::max(hi, tc);
    }
    EXPECT_GT(hi - lo, 3.0);  // the wave, not only the noise
}

TEST(SimSignals, BatteryFallsAndChargeFollowsWithoutClimbingBack) {
    BoardModel board = make_board("SIM_01", 1, 3);
    // 101 is above the highest possible charge, so the first reading passes the comparison
    // whatever its value.
    int last_soc = 101;
    double first_vbat = sample(board, 0).vbat;
    double vbat = first_vbat;
    for (double t = 0; t <= 12 * 3600; t += 60) {
        Reading r = sample(board, t);
        // Equal values are allowed, since the charge is a whole percentage and can stay the same
        // from one minute to the next; only a rise fails.
        EXPECT_LE(r.soc, last_soc) << t;
        last_soc = r.soc;
        vbat = r.vbat;
    }
    EXPECT_LT(vbat, first_vbat - 0.1);
    EXPECT_LT(last_soc, soc_from_vbat(first_vbat));
    // The charge is linear between 3.3 V and 4.2 V, so 3.75 V, the middle, is 50 %. Below that
    // range it stays at 0 instead of going negative.
    EXPECT_EQ(soc_from_vbat(4.2), 100);
    EXPECT_EQ(soc_from_vbat(3.3), 0);
    EXPECT_EQ(soc_from_vbat(3.75), 50);
    EXPECT_EQ(soc_from_vbat(2.0), 0);
}

// Two boards built alike are sampled once each, rather than one board twice, so the exposure
// factor is the only difference between the readings. At 25 ppm the factor is 12000 / 30000 = 0.4.
TEST(SimSignals, ExposureScalesR2AlongTheCurve) {
    BoardModel a = make_board("SIM_01", 1, 5);
    BoardModel b = make_board("SIM_01", 1, 5);
    Reading plain = sample(a, 100.0);
    Reading exposed = sample(b, 100.0, exposure_factor(25.0));
    EXPECT_NEAR(exposed.r2_ohm, plain.r2_ohm * 12000.0 / 30000.0, 1e-6);
}

TEST(SimSignals, SameSeedSameBoardsOtherSeedOtherBoards) {
    // The id is "SIM_01" in every series, so a difference between two texts has to come from the
    // readings and not from the name.
    auto series = [](std::uint64_t seed, int index) {
        BoardModel board = make_board("SIM_01", index, seed);
        std::string text;
        for (int k = 0; k < 5; ++k) text += reading_json(board.id, k * 1000, sample(board, k));
        return text;
    };
    EXPECT_EQ(series(1, 1), series(1, 1));
    EXPECT_NE(series(1, 1), series(2, 1));
    EXPECT_NE(series(1, 1), series(1, 2));
}

// The whole string is compared, so key order and rounding are fixed too: one decimal for freq_hz,
// r2_ohm and rh_pct, two for t_c and p_hpa, three for vbat. For example 21.456 becomes 21.46 and
// 4.0517 becomes 4.052.
TEST(SimSignals, ReadingIsOneJsonObjectWithEveryKey) {
    Reading r;
    r.freq_hz = 10012.34;
    r.r2_ohm = 23456.78;
    r.t_c = 21.456;
    r.rh_pct = 45.26;
    r.p_hpa = 1013.254;
    r.vbat = 4.0517;
    r.soc = 83;
    EXPECT_EQ(reading_json("SIM_02", 1200, r),
              "{\"deviceId\":\"SIM_02\",\"ts_ms\":1200,\"freq_hz\":10012.3,\"r2_ohm\":23456.8,\"t_c\":21.46,"
              "\"rh_pct\":45.3,\"p_hpa\":1013.25,\"vbat\":4.052,\"soc\":83}");
}

}  // namespace
