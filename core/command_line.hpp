#pragma once
// The station's command line: it runs without arguments; --help and --version answer and end.
#include <optional>
#include <string>

namespace nh3::core {

// The version of both programs, as the package carries it.
const char* program_version();

std::string station_help_text();

// Nothing when the station should start; otherwise the exit status after answering: 0 for
// --help and --version, 2 (with the help on the error stream) for any other argument.
std::optional<int> handle_command_line(int argc, char** argv);

}  // namespace nh3::core
