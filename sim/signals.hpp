#pragma once
// Plausible readings of one simulated board: each signal follows a slow trend of its own plus a
// little noise, the same for the same seed.
#include <cstdint>
#include <random>
#include <string>

namespace nh3::sim {

// A compressed day, so that a run of a few minutes shows the daily waves move.
inline constexpr double DAY_S = 1800.0;
// The ammonia seen with --event: the concentration rises from 0 to EVENT_PEAK_PPM over
// EVENT_RISE_S, stays there EVENT_HOLD_S, then falls back to 0 over EVENT_FALL_S.
inline constexpr double EVENT_PEAK_PPM = 50.0;
inline constexpr double EVENT_RISE_S = 60.0;
inline constexpr double EVENT_HOLD_S = 120.0;
inline constexpr double EVENT_FALL_S = 480.0;
inline constexpr double EVENT_LENGTH_S = EVENT_RISE_S + EVENT_HOLD_S + EVENT_FALL_S;
// The board that sees it answers as the README's calibration example: 30000 ohm in clean air,
// 12000 ohm at 25 ppm, 5000 ohm at 100 ppm (at 20 degrees C and 50 %RH, no correction).
inline constexpr double EVENT_CLEAN_R2 = 30000.0;

struct BoardModel {
    std::string id;
    double freq_base = 10000.0;     // Hz
    double r2_base = 25000.0;       // ohm, between 10 and 50 kOhm
    double r2_drift_period = 900;   // s
    double r2_drift = 0.08;         // share of R2 the slow drift moves
    double t_base = 21.0;           // degrees C
    double rh_base = 45.0;          // %RH
    double p_base = 1013.0;         // hPa
    double phase = 0.0;             // where in its day the board starts, 0..1
    double vbat_start = 4.1;        // V
    double vbat_fall_per_s = 1e-5;  // V per second
    std::mt19937_64 noise;
};

struct Reading {
    double freq_hz = 0;
    double r2_ohm = 0;
    double t_c = 0;
    double rh_pct = 0;
    double p_hpa = 0;
    double vbat = 0;
    int soc = 0;
};

// The board's lasting traits, drawn from the seed and the board's number.
BoardModel make_board(std::string id, int index, std::uint64_t seed);

// The ammonia played `since_s` seconds after the event began (0 outside it), in ppm. An event of
// another length keeps the shares of its rise, hold and fall.
double event_ppm(double since_s, double length_s = EVENT_LENGTH_S);

// The resistance of the README's example sensor at a concentration (the inverse of its curve):
// straight in R from clean air to 25 ppm, log-log through 25 and 100 ppm and beyond.
double example_r2(double ppm);

// The share of R2 left at a concentration, for a board whose clean-air R2 is EVENT_CLEAN_R2.
double exposure_factor(double ppm);

// The event's profile, printed by the simulator when it plays one.
std::string event_profile_text(const std::string& id, double event_at_s, double length_s = EVENT_LENGTH_S);

// The battery's state of charge in percent for a voltage (a linear cell curve, 3.3 V to 4.2 V).
int soc_from_vbat(double vbat);

// One reading `t_s` seconds after the board started; `exposure` scales R2 (exposure_factor).
Reading sample(BoardModel& board, double t_s, double exposure = 1.0);

// The reading as the board sends it: one JSON object, without a line end.
std::string reading_json(const std::string& device_id, long long ts_ms, const Reading& r);

}  // namespace nh3::sim
