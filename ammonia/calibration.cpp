/*
 * Turns a sensor resistance into an ammonia concentration, and reads and writes the calibration of
 * each board. Parsed points pass through check_points(), which sorts them by falling resistance
 * and refuses a set whose concentration does not rise along that order. nh3_ppm() relies on this:
 * it corrects the resistance for temperature and humidity, finds the segment that holds it and
 * interpolates. Bad input comes back as a text in an error field, and a concentration that cannot
 * be worked out as NaN.
 */
#include "ammonia/calibration.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/number_text.hpp"

namespace nh3::ammonia {

namespace {

constexpr double NO_VALUE = std::numeric_limits<double>::quiet_NaN();

// Positions count from 0 in the code and from 1 in messages.
std::string point_name(std::size_t position) { return "point " + std::to_string(position + 1); }

std::string shown(double value) {
    // 30000 rather than 30000.0: the operator wrote whole numbers.
    if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15) {
        return std::to_string(static_cast<long long>(value));
    }
    return core::real_text(value);
}

// The concentration on the log-log line through two gas points.
double log_log(const CalibrationPoint& a, const CalibrationPoint& b, double r) {
    // Needs both concentrations above 0 and two different resistances. From 20000 ohm at 10 ppm to
    // 10000 ohm at 50 ppm, each halving of the resistance multiplies the concentration by 5, so
    // 5000 ohm gives 250 ppm.
    const double slope = (std::log(b.ppm) - std::log(a.ppm)) / (std::log(b.r2_ohm) - std::log(a.r2_ohm));
    return a.ppm * std::exp(slope * (std::log(r) - std::log(a.r2_ohm)));
}

// The concentration on the straight line in R from the clean-air point to the first gas point.
double from_clean_air(const CalibrationPoint& clean, const CalibrationPoint& gas, double r) {
    // A logarithm cannot take the 0 ppm of clean air, hence a straight line. With clean air at
    // 30000 ohm and 10 ppm at 20000 ohm, 25000 ohm gives 10 * 5000 / 10000 = 5 ppm.
    return gas.ppm * (clean.r2_ohm - r) / (clean.r2_ohm - gas.r2_ohm);
}

std::optional<double> number_at(const nlohmann::json& object, const char* key, std::string& error,
                                const std::string& where) {
    auto it = object.find(key);
    // Absent or null is no error here; the caller decides whether the number is needed. An empty
    // result with the error set means a wrong value.
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_number() || !std::isfinite(it->get<double>())) {
        error = where + ": \"" + key + "\" must be a finite number";
        return std::nullopt;
    }
    return it->get<double>();
}

// Unlike number_at(), a value of the wrong type is not an error and reads as empty.
std::string text_at(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

CheckedPoints check_points(std::vector<CalibrationPoint> points) {
    CheckedPoints out;
    // Each point is checked alone first, so that the comparisons below meet only finite numbers.
    for (std::size_t i = 0; i < points.size(); ++i) {
        const CalibrationPoint& p = points[i];
        if (!std::isfinite(p.r2_ohm) || p.r2_ohm <= 0) {
            out.error = point_name(i) + ": r2_ohm must be a positive number (got " + shown(p.r2_ohm) + ")";
            return out;
        }
        if (!std::isfinite(p.ppm) || p.ppm < 0) {
            out.error = point_name(i) + ": ppm must be a number at or above 0 (got " + shown(p.ppm) + ")";
            return out;
        }
    }
    // Positions in the given order, sorted by falling resistance; each pair of neighbours must
    // then rise in concentration.
    std::vector<std::size_t> order(points.size());
    // Sorting positions instead of points lets a message name the points as the operator listed
    // them.
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return points[a].r2_ohm > points[b].r2_ohm; });
    for (std::size_t k = 1; k < order.size(); ++k) {
        const std::size_t hi = order[k - 1], lo = order[k];  // hi: the higher resistance
        const CalibrationPoint &a = points[hi], &b = points[lo];
        const std::string pair =
            "points " + std::to_string(std::min(hi, lo) + 1) + " and " + std::to_string(std::max(hi, lo) + 1) + ": ";
        // Equal resistances would make both interpolation formulas divide by zero.
        if (a.r2_ohm == b.r2_ohm) {
            out.error = pair + "two points at one resistance (" + shown(a.r2_ohm) + " \u03a9)";
            return out;
        }
        if (a.ppm == b.ppm) {
            out.error = pair + "two points at one concentration (" + shown(a.ppm) + " ppm)";
            return out;
        }
        // With rising concentrations, a point at 0 ppm can only come first, where has_curve() and
        // nh3_ppm() look for it.
        if (a.ppm > b.ppm) {
            out.error = pair + "a higher concentration at a higher resistance (" + shown(a.ppm) + " ppm at " +
                        shown(a.r2_ohm) + " \u03a9, " + shown(b.ppm) + " ppm at " + shown(b.r2_ohm) +
                        " \u03a9): the resistance must fall as the concentration rises";
            return out;
        }
    }
    out.points.reserve(points.size());
    for (std::size_t i : order) out.points.push_back(std::move(points[i]));
    return out;
}

bool has_curve(const Calibration& calibration) {
    const auto& p = calibration.points;
    if (p.empty()) return false;
    const std::size_t gas = p.front().ppm == 0 ? p.size() - 1 : p.size();
    // Two gas points make a curve, and so does one with a clean-air point. A single point, or
    // clean air alone, does not.
    return gas >= 2 || (gas == 1 && p.size() == 2);
}

double corrected_r2(const Calibration& c, double r2_ohm, double t_c, double rh_pct) {
    double divisor = 1;
    // A missing temperature skips its correction and does not void the result; humidity below is
    // treated alike. With k_t 0.01 and a reference of 20, a reading at 30 gives a divisor of 1.1,
    // so 22000 ohm becomes 20000.
    if (c.k_t != 0 && std::isfinite(t_c)) divisor += c.k_t * (t_c - c.t_c);
    if (c.k_rh != 0 && std::isfinite(rh_pct)) divisor += c.k_rh * (rh_pct - c.rh_pct);
    // Written this way round so that a NaN divisor is caught as well.
    if (!(divisor > 0)) return NO_VALUE;
    return r2_ohm / divisor;
}

double nh3_ppm(const Calibration& c, double r2_ohm, double t_c, double rh_pct) {
    if (!std::isfinite(r2_ohm) || r2_ohm <= 0 || !has_curve(c)) return NO_VALUE;
    const double r = corrected_r2(c, r2_ohm, t_c, rh_pct);
    if (!std::isfinite(r) || r <= 0) return NO_VALUE;
    const auto& p = c.points;  // by falling resistance
    const bool clean = p.front().ppm == 0;
    // At or above the clean-air resistance there is no gas to report; the line would go below 0.
    if (clean && r >= p.front().r2_ohm) return 0;
    const std::size_t first_gas = clean ? 1 : 0;
    const std::size_t gas = p.size() - first_gas;
    // has_curve() lets a single gas point through only with clean air before it, so p[0] is the
    // clean-air point.
    if (gas == 1) return std::max(0.0, from_clean_air(p[0], p[1], r));  // the one segment, extended
    // Meets the log-log part at the first gas point, where both formulas give that point's
    // concentration.
    if (clean && r >= p[1].r2_ohm) return from_clean_air(p[0], p[1], r);
    // The log-log segment that holds r; the first or last one extended beyond its ends.
    std::size_t k = first_gas;
    while (k + 2 < p.size() && r < p[k + 1].r2_ohm) ++k;
    // The loop stops at the last pair at the latest, so p[k + 1] exists. With clean air first, k
    // starts at 1 and its 0 ppm never reaches a logarithm.
    return log_log(p[k], p[k + 1], r);
}

ParsedCalibrations calibrations_from_json(const nlohmann::json& document) {
    // The first error ends the reading. Boards read before it may already be in the result, so a
    // caller must look at the error first.
    ParsedCalibrations out;
    if (!document.is_object() || !document.contains("boards") || !document["boards"].is_object()) {
        out.error = "the file must hold an object with a \"boards\" object";
        return out;
    }
    for (const auto& [id, board] : document["boards"].items()) {
        const std::string where = "board \"" + id + "\"";
        if (!board.is_object()) {
            out.error = where + ": must be an object";
            return out;
        }
        auto points = board.find("points");
        if (points == board.end() || !points->is_array()) {
            out.error = where + ": \"points\" must be a list";
            return out;
        }
        std::vector<CalibrationPoint> given;
        for (std::size_t i = 0; i < points->size(); ++i) {
            const nlohmann::json& p = (*points)[i];
            const std::string at = where + ", " + point_name(i);
            if (!p.is_object()) {
                out.error = at + ": must be an object";
                return out;
            }
            CalibrationPoint point;
            std::optional<double> r2 = number_at(p, "r2_ohm", out.error, at);
            std::optional<double> ppm = number_at(p, "ppm", out.error, at);
            // number_at() never clears an error, so one check after both calls is enough.
            if (!out.error.empty()) return out;
            if (!r2 || !ppm) {
                out.error = at + ": needs \"r2_ohm\" and \"ppm\"";
                return out;
            }
            point.r2_ohm = *r2;
            point.ppm = *ppm;
            point.from = text_at(p, "from");
            point.to = text_at(p, "to");
            point.t_c = number_at(p, "t_c", out.error, at);
            point.rh_pct = number_at(p, "rh_pct", out.error, at);
            if (auto rows = number_at(p, "rows", out.error, at)) point.rows = static_cast<long long>(*rows);
            if (!out.error.empty()) return out;
            given.push_back(std::move(point));
        }
        CheckedPoints checked = check_points(std::move(given));
        if (!checked.error.empty()) {
            out.error = where + ", " + checked.error;
            return out;
        }
        Calibration c;
        c.points = std::move(checked.points);
        // A number left out keeps the default that Calibration gives it.
        if (auto v = number_at(board, "t_c", out.error, where)) c.t_c = *v;
        if (auto v = number_at(board, "rh_pct", out.error, where)) c.rh_pct = *v;
        if (auto v = number_at(board, "k_t", out.error, where)) c.k_t = *v;
        if (auto v = number_at(board, "k_rh", out.error, where)) c.k_rh = *v;
        if (!out.error.empty()) return out;
        out.boards.emplace(id, std::move(c));
    }
    return out;
}

ParsedCalibrations parse_calibrations(std::string_view text) {
    nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
    // Exceptions are off in the call above, so bad text shows as a discarded document and is
    // reported through the error field.
    if (document.is_discarded()) {
        ParsedCalibrations out;
        out.error = "not valid JSON";
        return out;
    }
    return calibrations_from_json(document);
}

nlohmann::json calibration_json(const Calibration& c) {
    nlohmann::json points = nlohmann::json::array();
    for (const CalibrationPoint& p : c.points) {
        nlohmann::json point = {{"r2_ohm", p.r2_ohm}, {"ppm", p.ppm}};
        // Optional fields are written only when set, and calibrations_from_json() reads their
        // absence back as not set.
        if (!p.from.empty()) point["from"] = p.from;
        if (!p.to.empty()) point["to"] = p.to;
        if (p.t_c) point["t_c"] = *p.t_c;
        if (p.rh_pct) point["rh_pct"] = *p.rh_pct;
        if (p.rows) point["rows"] = *p.rows;
        points.push_back(std::move(point));
    }
    return {{"points", std::move(points)}, {"t_c", c.t_c}, {"rh_pct", c.rh_pct}, {"k_t", c.k_t}, {"k_rh", c.k_rh}};
}

nlohmann::json calibrations_json(const Calibrations& boards) {
    // Begins with an empty object, so that a set without boards still has the form
    // calibrations_from_json() asks for.
    nlohmann::json out = {{"boards", nlohmann::json::object()}};
    for (const auto& [id, c] : boards) out["boards"][id] = calibration_json(c);
    return out;
}

}  // namespace nh3::ammonia
