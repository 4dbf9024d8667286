#pragma once
// The intake: one decoded reading becomes one row of its board's live file.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "intake/board_json.hpp"

namespace nh3::intake {

// A reading the intake refuses: the value is not an object, or the header step failed.
// The listener that handed it in ends the connection.
struct IntakeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Takes one decoded value in: throws IntakeError when it is not an object or the file's header
// cannot be written; a failed append is logged and does not throw. Returns the reading's device
// id (ESP32_UNKNOWN when it has none).
std::string _write_from_network(const JsonValue& js_dict, std::string_view src_hint = "ws");

// Writes one row (11 fields) and prints the write line: for every row when readings are logged
// one by one (NH3_LOG_READINGS), otherwise only for a row that could not be written. Returns
// whether the row was written.
bool _append_live_row(std::string_view deviceId, std::string_view ts_ms, std::string_view freq_hz,
                      std::string_view r2_ohm, std::string_view t_c, std::string_view rh_pct, std::string_view p_hpa,
                      std::string_view vbat, std::string_view soc, std::string_view t_pc_iso,
                      std::string_view src_hint);

// Gives the file its header when it is missing or empty. Throws IntakeError when it cannot.
void _ensure_live_header(const std::filesystem::path& fn);

// Takes the live files' lock for good, once the row being written is whole: no row starts
// afterwards. For the orderly stop only.
void hold_live_file_writes();

// The PC time of now, "YYYY-MM-DDTHH:MM:SS" in local time.
std::string pc_time_iso_now();

}  // namespace nh3::intake
