#pragma once
// The live files' layout, in one place: how a live file is named, its header line, and which of
// its columns hold measurements (read as numbers) and which hold text. The intake writes by it;
// the readers, the follower, forwarding and recording read by it.
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace nh3::core {

inline constexpr std::string_view LIVE_PREFIX = "live_";
inline constexpr std::string_view LIVE_SUFFIX = ".csv";

// The columns of a live file, in the order of its header line.
inline constexpr std::array<std::string_view, 11> LIVE_COLUMNS = {
    "t_pc", "ts_ms", "freq_hz", "r2_ohm", "t_c", "rh_pct", "p_hpa", "vbat", "soc", "deviceId", "src"};

// "t_pc,ts_ms,...,deviceId,src", without the line end.
inline constexpr std::string_view LIVE_HEADER = "t_pc,ts_ms,freq_hz,r2_ohm,t_c,rh_pct,p_hpa,vbat,soc,deviceId,src";

// The columns that hold numbers (device time and the seven measurements); every other column,
// `t_pc` included, is text as written.
inline constexpr std::array<std::string_view, 8> NUMBER_COLUMNS = {"ts_ms",  "freq_hz", "r2_ohm", "t_c",
                                                                   "rh_pct", "p_hpa",   "vbat",   "soc"};

// The seven measurements a board sends (the number columns without the device time).
inline constexpr std::array<std::string_view, 7> MEASUREMENT_COLUMNS = {"freq_hz", "r2_ohm", "t_c", "rh_pct",
                                                                        "p_hpa",   "vbat",   "soc"};

bool is_number_column(std::string_view name);

// "live_" + id + ".csv"
std::string live_file_name(std::string_view id);

// The device id a file name stands for ("live_x.csv" gives "x"), or nothing for another name.
std::optional<std::string> device_id_of_live_name(std::string_view file_name);

}  // namespace nh3::core
