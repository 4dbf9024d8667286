#pragma once
// Settings of the station: four ports from the environment, fixed constants, and the folders.
// Written once while the process loads, read-only afterwards.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/mqtt_settings.hpp"

namespace nh3::core {

inline constexpr int REFRESH_MS = 1000;
inline constexpr int STALE_S = 15;
inline constexpr int OFFLINE_S = 30;
inline constexpr std::size_t MAX_POINTS = 100000;
inline constexpr int PLOT_HEIGHT = 340;
inline constexpr std::size_t MAX_TRACE_PTS = 3000;
inline constexpr std::string_view APP_TITLE = "Vadrel NH\u2083 \u2014 Dashboard";

struct Settings {
    // Ports, from DASH_PORT, WS_PORT, TCP_PORT and DISC_PORT. Kept as read: a value the system
    // cannot bind is refused when its listener opens, not here.
    long long PORT = 8065;
    long long WS_PORT = 80;
    long long TCP_PORT = 7000;
    long long DISC_PORT = 50000;
    std::filesystem::path APP_ROOT;             // folder of the running executable
    std::filesystem::path DATA_DIR;             // APP_ROOT/data or NH3_DATA_DIR, where the live files are
    std::filesystem::path DEFAULT_RECORDS_DIR;  // beside the data folder; created only by recording
    // The dashboard's access token; empty when none could be read or made (then only this
    // machine gets in).
    std::string ACCESS_TOKEN;
    // A board connection that sends no complete line for this long is closed (BOARD_IDLE_S).
    long long BOARD_IDLE_S = 300;
    // Most boards (live files) the intake keeps; readings of further new boards are not written
    // (NH3_MAX_BOARDS).
    long long MAX_BOARDS = 1000;
    // Seconds between background saves of the boards' derived state (NH3_STATE_SAVE_S).
    long long STATE_SAVE_S = 180;
    // Forwarding to an MQTT broker; nothing when it is off.
    std::optional<MqttSettings> MQTT;
    // NH3_LOG_READINGS: one console line per reading (1), or one per board per minute (0).
    bool LOG_READINGS = true;
    // Ammonia exposure limits in ppm, from NH3_STEL_PPM (over 15 minutes) and NH3_TWA_PPM (over
    // 8 hours); the common occupational limits unless the operator sets the local ones.
    double NH3_STEL_PPM = 35;
    double NH3_TWA_PPM = 25;
};

// The settings as the start-up read them. Every reader goes through this one.
const Settings& settings();
// The start-up steps below fill the settings through this one, before any thread reads them
// (tests use it to point the station at folders of their own).
Settings& settings_at_start();

// The folder of the running executable, absolute, links resolved.
std::filesystem::path get_base_dir();

// A base-10 integer with optional blanks around it and an optional sign; nothing else.
std::optional<long long> parse_base10(std::string_view text);

// The variable's integer value, or `fallback` when unset. Throws std::runtime_error naming the
// variable when it is set to anything that is not a base-10 integer.
long long read_integer_env(const char* name, long long fallback);

// The data folder before links are resolved: NH3_DATA_DIR when set (an absolute path; throws
// std::runtime_error otherwise), else "data" in the program's folder.
std::filesystem::path chosen_data_dir(const std::filesystem::path& app_root);

// Resolves APP_ROOT, DATA_DIR (created with its parents) and DEFAULT_RECORDS_DIR.
// Throws when the data folder is refused or cannot be created.
void resolve_folders();

// Reads the four port variables in the start-up order; throws like read_integer_env.
void read_dashboard_port();
void read_listener_ports();

// Reads BOARD_IDLE_S, NH3_MAX_BOARDS and NH3_STATE_SAVE_S; throws like read_integer_env, and when a value is not
// at least 1.
void read_board_limits();

// Reads NH3_LOG_READINGS: unset or 1 logs every reading, 0 a tally per minute; throws
// std::runtime_error naming the variable for any other value.
void read_log_readings();
// Reads NH3_STEL_PPM and NH3_TWA_PPM; throws std::runtime_error naming the variable when one is
// set to anything but a positive finite number.
void read_exposure_limits();

// A port number as a listener binds it; throws std::runtime_error when out of range.
unsigned short checked_port(long long port);

}  // namespace nh3::core
