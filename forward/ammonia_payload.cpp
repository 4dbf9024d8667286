#include "forward/ammonia_payload.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>

#include "access/nh3_column.hpp"
#include "access/table.hpp"
#include "core/number_text.hpp"

namespace nh3::forward {

namespace {

// The field of `name` as a number; NaN when missing or not a number.
double number_field(const std::vector<std::string>& columns, const std::vector<std::string>& fields,
                    std::string_view name) {
    for (std::size_t i = 0; i < columns.size() && i < fields.size(); ++i) {
        if (columns[i] != name) continue;
        const std::string& f = fields[i];
        double value = std::nan("");
        auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), value);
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
                         const std::vector<std::string>& fields, std::uint64_t row_end,
                         const access::CalibrationSet& calibrations, AmmoniaFollow& follow) {
    if (payload.empty() || payload.back() != '}') return;
    payload.pop_back();
    const std::string* id = text_field(columns, fields, "deviceId");
    const ammonia::Calibration* curve = id != nullptr ? access::curve_of(calibrations, *id) : nullptr;
    if (curve == nullptr) {
        for (std::string_view key : {"nh3_ppm", "nh3_15min_ppm"}) append_value(payload, key, std::nan(""));
        append_flag(payload, "nh3_15min_complete", false, false);
        append_value(payload, "nh3_8h_ppm", std::nan(""));
        append_flag(payload, "nh3_8h_complete", false, false);
        payload += '}';
        return;
    }
    if (follow.calibration_version != calibrations.version) {
        follow.calibration_version = calibrations.version;
        follow.exposure = ammonia::ExposureState{};
    }
    const double ppm = ammonia::nh3_ppm(*curve, number_field(columns, fields, "r2_ohm"),
                                        number_field(columns, fields, "t_c"), number_field(columns, fields, "rh_pct"));
    const std::string* pc = text_field(columns, fields, "t_pc");
    std::optional<access::DateTime> t = pc != nullptr ? access::parse_pc_time_iso(*pc) : std::nullopt;
    if (t && row_end > follow.fed_until) ammonia::add_reading(follow.exposure, *t, ppm);
    follow.fed_until = std::max(follow.fed_until, row_end);
    const ammonia::ExposureAverage stel = ammonia::stel_average(follow.exposure);
    const ammonia::ExposureAverage twa = ammonia::twa_average(follow.exposure);
    append_value(payload, "nh3_ppm", ppm);
    append_value(payload, "nh3_15min_ppm", stel.ppm);
    append_flag(payload, "nh3_15min_complete", true, stel.complete);
    append_value(payload, "nh3_8h_ppm", twa.ppm);
    append_flag(payload, "nh3_8h_complete", true, twa.complete);
    payload += '}';
}

}  // namespace nh3::forward
