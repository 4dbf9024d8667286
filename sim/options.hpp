#pragma once
// The simulator's command line: what to simulate, where the station is, which faults to show.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nh3::sim {

struct SimOptions {
    int boards = 1;
    double rate_hz = 1.0;
    double duration_s = 60.0;
    // A new one at every run unless given: a board started again measures anew, it does not
    // send the readings of its last run again.
    std::uint64_t seed = 1;
    bool seed_given = false;
    std::string station = "255.255.255.255";  // broadcast unless an address is given
    int disc_port = 50000;
    int ws_port = 0;  // 0: readings go over TCP lines
    bool event = false;
    double event_length_s = 660.0;  // the event's rise, hold and fall in all
    bool resend = false;
    bool restart_clock = false;
    bool drop = false;
    bool bad_lines = false;
};

struct ShowHelp {};
struct ShowVersion {};
struct OptionError {
    std::string text;
};

using ParsedOptions = std::variant<SimOptions, ShowHelp, ShowVersion, OptionError>;

// Reads the arguments after the program name. "--name value" and "--name=value" both work.
ParsedOptions parse_options(const std::vector<std::string_view>& args);

std::string help_text();

// "SIM_01" ... ; wider numbers when there are more than 99 boards.
std::string board_id(int index, int boards);

}  // namespace nh3::sim
