#pragma once
// The ammonia part of a board's card: NH3 in ppm with its trend arrow, and the exposure averages
// over 15 minutes and 8 hours against their limits. A board without a calibration curve has no
// NH3 value: its card shows none (never a value of 0).
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "access/exposure_state.hpp"

namespace nh3::dashboard {

// "15 min: 12.4 / 35 ppm" ("(incomplet)" after it when more than a tenth of the span is unknown).
std::string exposure_text(std::string_view period, const ammonia::ExposureAverage& average, double limit);

// The colour of an average against its limit: none up to 80 % of it, orange above, red above
// the limit.
std::string_view exposure_colour(double ppm, double limit);

// The lines at the top of a calibrated board's card, `last` and `previous` the NH3 values of the
// card's rows; null for a board without a calibration curve.
nlohmann::json nh3_card_lines(std::string_view id, double last, double previous);

}  // namespace nh3::dashboard
