#pragma once
// The boards' calibrations as the station keeps them: the file `calibration.json` in the data
// folder is the one truth. It is read at start and read again within a second of a change made by
// hand; a file that is refused leaves the last good calibrations in force, with a log line saying
// why. Changes from the page are written to the file whole (new file, flushed, renamed).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "ammonia/calibration.hpp"

namespace nh3::access {

struct CalibrationSet {
    ammonia::Calibrations boards;
    std::uint64_t version = 0;  // rises with every change taken up
};
using CalibrationsPtr = std::shared_ptr<const CalibrationSet>;

std::filesystem::path calibration_file_path();

// Reads the file now (at start, and in tests after pointing the data folder elsewhere).
void load_calibration_file();

// The calibrations in force; looks at the file (one stat) at most every half second.
CalibrationsPtr current_calibrations();

// A board's calibration, or nothing.
const ammonia::Calibration* calibration_of(const CalibrationSet& set, std::string_view id);

// Adds a point to a board's calibration (sets the points' conditions to the mean of the points'
// own T and RH where they have them), or removes the point at `index` (of the sorted points).
// The answer is empty on success, else a message saying why nothing changed.
std::string add_calibration_point(std::string_view id, ammonia::CalibrationPoint point);
std::string remove_calibration_point(std::string_view id, std::size_t index);

}  // namespace nh3::access
