#pragma once
// The handlers of a board's calibration panel. The page asks; the station takes the points from
// its own rows and keeps them in its calibration file, so every page sees the same calibration.
//   calibration_state  {"calib.board"}                          -> {"calibration"}
//   calibration_add    {"calib.board", "calib.ppm", and "calib.from" + "calib.to" (PC times) or
//                       "calib.minutes" (the last minutes)}     -> {"calibration", "calibration_error"}
//   calibration_remove {"calib.board", "calib.index"}           -> {"calibration", "calibration_error"}
// "calibration" holds the points (with their spans), the curve sampled for a log-log plot and the
// board's recent readings on it; "calibration_error" the reason a change was refused, or "".
#include <nlohmann/json.hpp>

namespace nh3::dashboard {

nlohmann::json calibration_state_handler(const nlohmann::json& inputs);
nlohmann::json calibration_add_handler(const nlohmann::json& inputs);
nlohmann::json calibration_remove_handler(const nlohmann::json& inputs);

void register_calibration_handlers();

}  // namespace nh3::dashboard
