/*
 * Builds the ammonia lines of a board's card as a JSON component tree. nh3_card_lines() looks for
 * a calibration curve first and gives null without one; otherwise it puts the value with its trend
 * on top and, when exposure averages exist, adds a row that sets each against its limit from the
 * settings.
 */
#include "dashboard/nh3_card.hpp"

#include <cmath>

#include "access/calibration_store.hpp"
#include "access/nh3_column.hpp"
#include "core/number_text.hpp"
#include "core/settings.hpp"
#include "dashboard/cards.hpp"
#include "dashboard/theme.hpp"

namespace nh3::dashboard {

using nlohmann::json;

namespace {

// 35 rather than 35.0: limits are mostly whole numbers.
std::string limit_text(double limit) {
    // 35.0 gives "35", while 12.5 goes to real_text(). The 1e15 bound keeps the cast to long long
    // in range.
    if (limit == std::trunc(limit) && std::fabs(limit) < 1e15) return std::to_string(static_cast<long long>(limit));
    return core::real_text(limit);
}

json exposure_line(std::string_view period, const ammonia::ExposureAverage& average, double limit) {
    json style = {{"fontSize", "13px"}, {"marginRight", "16px"}};
    std::string_view colour = exposure_colour(average.ppm, limit);
    if (!colour.empty()) {
        style["color"] = colour;
        style["fontWeight"] = "bold";
    }
    return span(exposure_text(period, average, limit), std::move(style));
}

}  // namespace

std::string exposure_text(std::string_view period, const ammonia::ExposureAverage& average, double limit) {
    std::string out(period);
    out += ": ";
    out += number_text(average.ppm, 1);
    out += " / ";
    out += limit_text(limit);
    out += " ppm";
    if (!average.complete) out += " (incomplet)";
    return out;
}

std::string_view exposure_colour(double ppm, double limit) {
    // With a limit of 35 the threshold is 28: 28 has no colour, 30 takes COLORWAY[3] and 36
    // COLORWAY[5]. The negated test also gives a NaN average no colour.
    if (!(ppm > 0.8 * limit)) return {};
    return ppm > limit ? COLORWAY[5] : COLORWAY[3];
}

json nh3_card_lines(std::string_view id, double last, double previous) {
    const access::CalibrationsPtr calibrations = access::current_calibrations();
    // Becomes JSON null, not an empty block.
    if (access::curve_of(*calibrations, id) == nullptr) return nullptr;
    std::string value = "NH\u2083 " + number_text(last, 1) + " ppm ";
    value += delta(last, previous);
    json lines = json::array({heading(2, std::move(value), {{"margin", "4px 0"}})});
    if (std::optional<access::BoardExposure> exposure = access::board_exposure(id)) {
        const core::Settings& s = core::settings();
        lines.push_back(div(json::array({exposure_line("15 min", exposure->stel, s.NH3_STEL_PPM),
                                         exposure_line("8 h", exposure->twa, s.NH3_TWA_PPM)}),
                            {{"display", "flex"}, {"flexWrap", "wrap"}, {"marginBottom", "4px"}}));
    }
    return div(std::move(lines));
}

}  // namespace nh3::dashboard
