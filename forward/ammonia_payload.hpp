#pragma once
// The ammonia part of a row's payload: NH3 in ppm from the row's own R2, T and RH by the board's
// calibration, and the board's exposure averages over 15 minutes and 8 hours up to that row; null
// for a board without a calibration curve.
#include <cstdint>
#include <string>
#include <vector>

#include "access/calibration_store.hpp"
#include "ammonia/exposure.hpp"

namespace nh3::forward {

// What a live file's forwarding keeps between its rows.
struct AmmoniaFollow {
    std::uint64_t calibration_version = 0;
    ammonia::ExposureState exposure;
    std::uint64_t fed_until = 0;  // file offset after the last row taken into the averages
};

// Adds "nh3_ppm", "nh3_15min_ppm", "nh3_15min_complete", "nh3_8h_ppm" and "nh3_8h_complete" to
// the JSON object `payload` (which ends with "}") of the row `fields` under `columns`, whose line
// ends at file offset `row_end`. A row sent again (after a reconnection) is not counted twice. A
// calibration change starts the averages again from the next row.
void append_ammonia_json(std::string& payload, const std::vector<std::string>& columns,
                         const std::vector<std::string>& fields, std::uint64_t row_end,
                         const access::CalibrationSet& calibrations, AmmoniaFollow& follow);

}  // namespace nh3::forward
