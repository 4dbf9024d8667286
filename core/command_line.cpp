/*
 * Answers the program's arguments before the station starts. handle_command_line either returns
 * nothing, which lets the start go on, or prints a reply and returns the exit status for the
 * caller to use; it does not exit by itself.
 */
#include "core/command_line.hpp"

#include <cstdio>
#include <string_view>

namespace nh3::core {

// NH3_VERSION must be defined by the build as a string literal.
const char* program_version() { return NH3_VERSION; }

// The raw string is printed exactly as laid out here, line breaks and columns included. The
// defaults are plain text, so a default changed elsewhere has to be changed here by hand.
std::string station_help_text() {
    return R"(Usage: nh3-station
The NH3 monitoring station: answers the boards' discovery, takes in their readings over TCP
lines and WebSocket, writes one live file per board, and serves the dashboard.
It takes no arguments; it is configured by these environment variables:

  DASH_PORT      dashboard (HTTP, all interfaces)              default 8065
  WS_PORT        WebSocket intake (all interfaces)             default 80
  TCP_PORT       TCP line intake, announced by discovery       default 7000
  DISC_PORT      UDP discovery responder                       default 50000
  NH3_DATA_DIR   data folder, an absolute path                 default data/ beside the program
  BOARD_IDLE_S   seconds a board connection may stay silent    default 300
  NH3_MAX_BOARDS most boards with a live file                  default 1000
  NH3_STATE_SAVE_S
                 seconds between background saves of the
                 boards' state (data/.state/)                  default 180
  NH3_LOG_READINGS
                 1: a console line per reading; 0: one line per
                 board per minute with its count               default 1
  NH3_STEL_PPM   ammonia limit over 15 minutes, ppm            default 35
  NH3_TWA_PPM    ammonia limit over 8 hours, ppm               default 25

  --help         show this help and exit
  --version      show the version and exit

Stops cleanly on Ctrl-C (SIGINT) or SIGTERM.
)";
}

std::optional<int> handle_command_line(int argc, char** argv) {
    if (argc <= 1) return std::nullopt;
    std::string_view arg = argv[1];
    // Each option counts only when it stands alone: "--help x" has argc 3 and ends below with
    // status 2.
    if (argc == 2 && arg == "--help") {
        // fputs prints the text as it is, so a percent sign added to the help would not be read as
        // a format.
        std::fputs(station_help_text().c_str(), stdout);
        return 0;
    }
    if (argc == 2 && arg == "--version") {
        std::printf("nh3-station %s\n", program_version());
        return 0;
    }
    std::fprintf(stderr, "nh3-station: unexpected argument: %s\n\n%s", argv[1], station_help_text().c_str());
    return 2;
}

}  // namespace nh3::core
