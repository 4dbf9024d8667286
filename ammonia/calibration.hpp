#pragma once
// A board's calibration: the operator's points (sensor resistance R2 at known ammonia
// concentrations) and the curve they make, and NH3 in ppm from one reading's R2, T and RH.
// Pure functions: the file that keeps the calibrations is read and written elsewhere.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace nh3::ammonia {

struct CalibrationPoint {
    double r2_ohm = 0;
    double ppm = 0;
    // Where the point came from when the station took it from readings (kept for the operator,
    // not used by the curve): the span of PC times and the medians of T and RH over it.
    std::string from, to;
    std::optional<double> t_c, rh_pct;
    std::optional<long long> rows;
};

struct Calibration {
    std::vector<CalibrationPoint> points;  // by falling resistance (the clean-air point first)
    double t_c = 20;                       // conditions the points were taken at
    double rh_pct = 50;
    double k_t = 0;   // relative change of R per degree C
    double k_rh = 0;  // relative change of R per %RH
};

// Every board's calibration, by device id.
using Calibrations = std::map<std::string, Calibration, std::less<>>;

// The points sorted by falling resistance, or a message naming the points that do not make a
// curve falling with R (positions count from 1 in the order given).
struct CheckedPoints {
    std::vector<CalibrationPoint> points;
    std::string error;  // empty when the points are good
};
CheckedPoints check_points(std::vector<CalibrationPoint> points);

// Whether the points make a curve yet: a gas point and the clean-air point, or two gas points.
// A board with fewer (the clean-air point alone) keeps its points and has no NH3 value.
bool has_curve(const Calibration& calibration);

// NH3 in ppm of one reading; NaN (no value) when the board's points make no curve or R2 is not a
// positive finite number. T or RH missing (NaN) leaves that correction out.
double nh3_ppm(const Calibration& calibration, double r2_ohm, double t_c, double rh_pct);

// The resistance brought to the points' conditions: R / (1 + k_t (T - t_c) + k_rh (RH - rh_pct));
// NaN when that divisor is not positive.
double corrected_r2(const Calibration& calibration, double r2_ohm, double t_c, double rh_pct);

// The calibration file's form, {"boards": {"<id>": {"points": [...], "t_c", "rh_pct", "k_t",
// "k_rh"}}}; a message naming the board and what is wrong when it is refused.
struct ParsedCalibrations {
    Calibrations boards;
    std::string error;  // empty when the text is good
};
ParsedCalibrations parse_calibrations(std::string_view text);
ParsedCalibrations calibrations_from_json(const nlohmann::json& document);
nlohmann::json calibrations_json(const Calibrations& boards);
nlohmann::json calibration_json(const Calibration& calibration);

}  // namespace nh3::ammonia
