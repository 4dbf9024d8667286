#pragma once
// One simulated board from start to end: discovery, connection, the readings at its rate, and the
// faults it was asked to show.
#include <atomic>
#include <chrono>
#include <string>

#include "sim/options.hpp"

namespace nh3::sim {

using SteadyTime = std::chrono::steady_clock::time_point;

struct BoardTally {
    std::string id;
    long long sent = 0;       // readings written to the connection, repeats included
    long long repeats = 0;    // of which sent a second time
    long long bad_lines = 0;  // lines that are not JSON
    int connects = 0;         // connections opened (more than one after a drop)
    bool clock_restarted = false;
};

// Where the discovery reply came from, and the TCP port it announced.
struct StationAddress {
    std::string host;
    int tcp_port = 0;
};

// Runs board `index` (1-based) until its readings are sent, its time is up or `stop` is set.
// Faults and the exposure event only ever touch board 1.
BoardTally run_board(const SimOptions& options, int index, SteadyTime start, const std::atomic<bool>& stop);

// "SIM_01: 20 readings sent (4 sent twice), 3 bad lines, 1 reconnect, clock restarted"
std::string tally_text(const BoardTally& tally);

}  // namespace nh3::sim
