#pragma once
// A bound on the number of boards: any host that reaches the board ports could otherwise make
// boards without end (a live file each, a longer device list at every tick). A reading of a new
// board beyond NH3_MAX_BOARDS is not written; boards that have a live file are never refused.
#include <filesystem>
#include <string_view>

namespace nh3::intake {

// Whether a reading of `device_id`, whose live file is `file`, may be written. Counts a refusal
// for the log (one line a minute while they go on).
bool board_allowed(std::string_view device_id, const std::filesystem::path& file);

}  // namespace nh3::intake
