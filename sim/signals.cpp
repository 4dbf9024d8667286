/*
 * Makes up a board's signals and writes them as JSON. make_board draws lasting traits from the
 * seed and index, and sample adds slow sine waves and noise to them for a given time. The ammonia
 * event is kept apart: event_ppm gives the concentration, exposure_factor turns it into a share of
 * R2, and the caller passes that share to sample. The noise generator inside the model is the only
 * state that changes between readings.
 */
#include "sim/signals.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

namespace nh3::sim {

namespace {

// Runs from -1 to 1. `phase` is a share of a period, not radians: with period 1800 and phase 0, t
// = 450 gives 1.
double wave(double t_s, double period_s, double phase) {
    return std::sin(2 * std::numbers::pi * (t_s / period_s + phase));
}

double uniform(std::mt19937_64& rng, double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng);
}

double gauss(std::mt19937_64& rng, double sigma) { return std::normal_distribution<double>(0.0, sigma)(rng); }

}  // namespace

// Both halves of the seed and the index go in, so boards with the same seed still differ. The
// order of the draws matters: adding or moving one changes the later traits and the noise for
// every given seed.
BoardModel make_board(std::string id, int index, std::uint64_t seed) {
    std::seed_seq seq{static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32),
                      static_cast<std::uint32_t>(index)};
    std::mt19937_64 traits(seq);
    BoardModel b;
    b.id = std::move(id);
    b.freq_base = uniform(traits, 9700.0, 10300.0);
    b.r2_base = uniform(traits, 15000.0, 45000.0);
    b.r2_drift_period = uniform(traits, 600.0, 1200.0);
    b.t_base = uniform(traits, 19.0, 23.0);
    b.rh_base = uniform(traits, 38.0, 55.0);
    b.p_base = uniform(traits, 1008.0, 1018.0);
    b.phase = uniform(traits, 0.0, 1.0);
    b.vbat_start = uniform(traits, 4.02, 4.18);
    b.vbat_fall_per_s = uniform(traits, 0.02, 0.05) / 3600.0;
    b.noise.seed(traits());
    return b;
}

double event_ppm(double since_s, double length_s) {
    if (since_s <= 0 || !(length_s > 0)) return 0.0;
    // Maps the time onto the 660 s profile. With length 66, 3 s becomes 30 s and gives 25 ppm; 42
    // s becomes 420 s, halfway down the fall, and gives 25 ppm again.
    since_s *= EVENT_LENGTH_S / length_s;
    if (since_s < EVENT_RISE_S) return EVENT_PEAK_PPM * since_s / EVENT_RISE_S;
    since_s -= EVENT_RISE_S;
    if (since_s < EVENT_HOLD_S) return EVENT_PEAK_PPM;
    since_s -= EVENT_HOLD_S;
    if (since_s < EVENT_FALL_S) return EVENT_PEAK_PPM * (1.0 - since_s / EVENT_FALL_S);
    return 0.0;
}

double example_r2(double ppm) {
    if (!(ppm > 0)) return EVENT_CLEAN_R2;
    // Ends at 12000 for 25 ppm, where the curve below begins, so R has no jump; 12.5 ppm gives
    // 21000.
    if (ppm <= 25.0) return EVENT_CLEAN_R2 - ppm / 25.0 * (EVENT_CLEAN_R2 - 12000.0);
    // log R falls with log ppm along the line through (25 ppm, 12000) and (100 ppm, 5000).
    const double slope = std::log(5000.0 / 12000.0) / std::log(100.0 / 25.0);
    // The slope is about -0.63, so the peak of 50 ppm gives about 7746 ohm, a factor of 0.26.
    return 12000.0 * std::pow(ppm / 25.0, slope);
}

double exposure_factor(double ppm) { return example_r2(ppm) / EVENT_CLEAN_R2; }

std::string event_profile_text(const std::string& id, double event_at_s, double length_s) {
    const double scale = length_s / EVENT_LENGTH_S;
    char text[400];
    std::snprintf(text, sizeof text,
                  "%s plays ammonia from t=%.0f s: 0 to %.0f ppm over %.3g s, %.0f ppm for %.3g s, back to 0 over "
                  "%.3g s; R2 = %.0f ohm in clean air, along the README example's curve (12000 ohm at 25 ppm, "
                  "5000 ohm at 100 ppm)",
                  id.c_str(), event_at_s, EVENT_PEAK_PPM, EVENT_RISE_S * scale, EVENT_PEAK_PPM, EVENT_HOLD_S * scale,
                  EVENT_FALL_S * scale, EVENT_CLEAN_R2);
    return text;
}

// 3.75 V gives 50; voltages outside 3.3 to 4.2 V are held at 0 or 100.
int soc_from_vbat(double vbat) {
    double pct = (vbat - 3.3) / (4.2 - 3.3) * 100.0;
    return static_cast<int>(std::lround(std::clamp(pct, 0.0, 100.0)));
}

// Advances the board's noise, so equal readings need the same calls in the same order, not just
// the same t_s.
Reading sample(BoardModel& b, double t_s, double exposure) {
    Reading r;
    double day = wave(t_s, DAY_S, b.phase);
    r.t_c = b.t_base + 2.5 * day + gauss(b.noise, 0.03);
    // Humidity moves against the temperature: at the top of the day wave it is 8 points down while
    // t_c is 2.5 degrees up.
    r.rh_pct = std::clamp(b.rh_base - 8.0 * day + gauss(b.noise, 0.2), 0.0, 100.0);
    r.p_hpa = b.p_base + 1.5 * wave(t_s, DAY_S * 1.7, b.phase + 0.3) + gauss(b.noise, 0.05);
    // The oscillator follows the temperature a little.
    r.freq_hz = b.freq_base + 0.8 * (r.t_c - 21.0) + gauss(b.noise, 1.5);
    double drift = 1.0 + b.r2_drift * wave(t_s, b.r2_drift_period, b.phase);
    double r2 = std::clamp(b.r2_base * drift * (1.0 + gauss(b.noise, 0.002)), 10000.0, 50000.0);
    // Applied after the clamp, so an event can take R2 below 10000 ohm.
    r.r2_ohm = r2 * exposure;
    // The charge follows the voltage's trend, not its noise, so it never climbs back.
    double vbat_trend = std::max(3.3, b.vbat_start - b.vbat_fall_per_s * t_s);
    r.vbat = vbat_trend + gauss(b.noise, 0.002);
    r.soc = soc_from_vbat(vbat_trend);
    return r;
}

std::string reading_json(const std::string& device_id, long long ts_ms, const Reading& r) {
    char buf[320];
    std::snprintf(buf, sizeof buf,
                  "{\"deviceId\":\"%s\",\"ts_ms\":%lld,\"freq_hz\":%.1f,\"r2_ohm\":%.1f,\"t_c\":%.2f,"
                  "\"rh_pct\":%.1f,\"p_hpa\":%.2f,\"vbat\":%.3f,\"soc\":%d}",
                  device_id.c_str(), ts_ms, r.freq_hz, r.r2_ohm, r.t_c, r.rh_pct, r.p_hpa, r.vbat, r.soc);
    return buf;
}

}  // namespace nh3::sim
