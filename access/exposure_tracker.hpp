#pragma once
// Each calibrated board's exposure averages (15 minutes and 8 hours), kept up to date from the
// board's rows: a state per board fed row by row with the rows that came since the last call, and
// started again from the kept rows when the calibration changes or rows came out of order.
#include <optional>
#include <string_view>

#include "ammonia/exposure.hpp"

namespace nh3::access {

struct BoardExposure {
    ammonia::ExposureAverage stel;  // 15 minutes
    ammonia::ExposureAverage twa;   // 8 hours
};

// Nothing for a board without a calibration curve or without live file.
std::optional<BoardExposure> board_exposure(std::string_view id);

// Forgets every board's state (tests and benches).
void forget_exposures();

}  // namespace nh3::access
