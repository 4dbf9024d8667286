#pragma once
// Each calibrated board's exposure averages (15 minutes and 8 hours), one state per board, kept by
// a job on the follower: fed with each new reading in file order, page or no page, and started
// again from the board's kept rows when a file is met or the calibration changes. The cards, the
// forwarded payloads and the alarms all read this one state.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "ammonia/exposure.hpp"

namespace nh3::access {

struct BoardExposure {
    ammonia::ExposureAverage stel;  // 15 minutes
    ammonia::ExposureAverage twa;   // 8 hours
};

// Starts the job's thread on the follower (start the follower first); stop_exposure ends it.
void start_exposure();
void stop_exposure();

// The averages up to the latest reading taken in; nothing for a board without a calibration curve
// or whose live file the job has not met.
std::optional<BoardExposure> board_exposure(std::string_view id);

// The averages up to the row of the live file of `id` that ends at `row_end` in that file's
// `generation`, waiting at most `wait` for the job to reach it. A row long passed (a backlog sent
// again) answers the latest averages. Nothing for a board without a calibration curve, or when the
// job does not run or has not reached the row in time.
std::optional<BoardExposure> exposure_at_row(std::string_view id, std::uint64_t generation, std::uint64_t row_end,
                                             std::chrono::milliseconds wait);

// Forgets every board's state (tests and benches).
void forget_exposures();

}  // namespace nh3::access
