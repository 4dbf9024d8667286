#pragma once
// Runs a program to its end (bounded in time) and keeps what it printed.
#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace nh3::testsupport {

struct ProgramRun {
    int status = -1;  // exit status; 128 + signal when killed; -1 when it had to be killed
    std::string out;  // standard output
    std::string err;  // error stream
};

// Starts argv[0] with the given arguments and the current environment plus `env`, waits at most
// `timeout` for it to end (then kills it), and returns its status and output.
ProgramRun run_program(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                       const std::map<std::string, std::string>& env = {});

}  // namespace nh3::testsupport
