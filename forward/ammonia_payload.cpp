/*
 * Splices the ammonia members into a row's finished JSON object: the closing brace is taken off,
 * five members are appended and the brace is put back. The ppm is computed from the row's own
 * fields with the curve found by its deviceId, while the averages come ready-made from the caller.
 * Whatever cannot be known is written as null, so the five keys are there whichever inputs are
 * missing.
 */
#include "forward/ammonia_payload.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

#include "access/nh3_column.hpp"
#include "core/number_text.hpp"

namespace nh3::forward {

namespace {

// The field of `name` as a number; NaN when missing or not a number.
double number_field(const std::vector<std::string>& columns, const std::vector<std::string>& fields,
                    std::string_view name) {
    // Bounded by the shorter list, so a column beyond the end of a short row counts as missing.
    for (std::size_t i = 0; i < columns.size() && i < fields.size(); ++i) {
        if (columns[i] != name) continue;
        const std::string& f = fields[i];
        double value = std::nan("");
        auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), value);
        // The whole field must be used up: "12.5" gives 12.5, while "12.5x" and an empty field
        // give NaN.
        return ec == std::errc() && end == f.data() + f.size() ? value : std::nan("");
    }
    return std::nan("");
}

const std::string* text_field(const std::vector<std::string>& columns, const std::vector<std::string>& fields,
                              std::string_view name) {
    for (std::size_t i = 0; i < columns.size() && i < fields.size(); ++i) {
        if (columns[i] == name) return &fields[i];
    }
    return nullptr;
}

void append_value(std::string& out, std::string_view key, double value) {
    out += ",\"";
    out += key;
    out += "\":";
    // JSON has no NaN or infinity, so such values become null.
    if (std::isfinite(value)) {
        core::append_real_text(out, value);
    } else {
        out += "null";
    }
}

void append_flag(std::string& out, std::string_view key, bool known, bool value) {
    out += ",\"";
    out += key;
    out += "\":";
    out += !known ? "null" : value ? "true" : "false";
}

}  // namespace

void append_ammonia_json(std::string& payload, const std::vector<std::string>& columns,
                         const std::vector<std::string>& fields, const access::CalibrationSet& calibrations,
                         const std::optional<access::BoardExposure>& exposure) {
    // A payload that does not end its object here is left untouched. Each member below starts with
    // a comma, so the object must already hold at least one.
    if (payload.empty() || payload.back() != '}') return;
    payload.pop_back();
    const std::string* id = text_field(columns, fields, "deviceId");
    const ammonia::Calibration* curve = id != nullptr ? access::curve_of(calibrations, *id) : nullptr;
    const double ppm = curve == nullptr ? std::nan("")
                                        : ammonia::nh3_ppm(*curve, number_field(columns, fields, "r2_ohm"),
                                                           number_field(columns, fields, "t_c"),
                                                           number_field(columns, fields, "rh_pct"));
    // Also guards the reads of `exposure` below, which happen only when it holds a value.
    const bool known = curve != nullptr && exposure.has_value();
    append_value(payload, "nh3_ppm", ppm);
    append_value(payload, "nh3_15min_ppm", known ? exposure->stel.ppm : std::nan(""));
    append_flag(payload, "nh3_15min_complete", known, known && exposure->stel.complete);
    append_value(payload, "nh3_8h_ppm", known ? exposure->twa.ppm : std::nan(""));
    append_flag(payload, "nh3_8h_complete", known, known && exposure->twa.complete);
    payload += '}';
}

}  // namespace nh3::forward
