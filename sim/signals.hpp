#pragma once
// Plausible readings of one simulated board: each signal follows a slow trend of its own plus a
// little noise, the same for the same seed.
#include <cstdint>
#include <random>
#include <string>

namespace nh3::sim {

// A compressed day, so that a run of a few minutes shows the daily waves move.
inline constexpr double DAY_S = 1800.0;
// The exposure seen with --event: R2 falls to half over FALL_S, then recovers over RECOVER_S.
inline constexpr double EXPOSURE_FALL_S = 60.0;
inline constexpr double EXPOSURE_RECOVER_S = 600.0;

struct BoardModel {
    std::string id;
    double freq_base = 10000.0;     // Hz
    double r2_base = 25000.0;       // ohm, between 10 and 50 kOhm
    double r2_drift_period = 900;   // s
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

// The share of R2 left during an exposure, `since_s` seconds after it began (1 outside it).
double exposure_factor(double since_s);

// The battery's state of charge in percent for a voltage (a linear cell curve, 3.3 V to 4.2 V).
int soc_from_vbat(double vbat);

// One reading `t_s` seconds after the board started; `exposure` scales R2 (exposure_factor).
Reading sample(BoardModel& board, double t_s, double exposure = 1.0);

// The reading as the board sends it: one JSON object, without a line end.
std::string reading_json(const std::string& device_id, long long ts_ms, const Reading& r);

}  // namespace nh3::sim
