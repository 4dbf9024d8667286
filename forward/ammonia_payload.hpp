#pragma once
// The ammonia part of a row's payload: NH3 in ppm from the row's own R2, T and RH by the board's
// calibration, and the board's exposure averages over 15 minutes and 8 hours up to that row (the
// station's one exposure state); null for a board without a calibration curve.
#include <optional>
#include <string>
#include <vector>

#include "access/calibration_store.hpp"
#include "access/exposure_state.hpp"

namespace nh3::forward {

// Adds "nh3_ppm", "nh3_15min_ppm", "nh3_15min_complete", "nh3_8h_ppm" and "nh3_8h_complete" to
// the JSON object `payload` (which ends with "}") of the row `fields` under `columns`. `exposure`
// is the board's averages up to that row; without them the averages are null.
void append_ammonia_json(std::string& payload, const std::vector<std::string>& columns,
                         const std::vector<std::string>& fields, const access::CalibrationSet& calibrations,
                         const std::optional<access::BoardExposure>& exposure);

}  // namespace nh3::forward
