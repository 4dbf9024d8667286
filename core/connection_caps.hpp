#pragma once
// Open files are a shared budget: every connection holds one, and so does every live file,
// record file and dashboard answer while it is written. The station raises its limit at start
// and caps the connections it keeps open, in total and per peer address, well below that limit,
// so a crowd of idle sockets from one host cannot starve the files or the page.
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace nh3::core {

// Descriptors left to files, the dashboard's work and the program itself.
inline constexpr std::size_t FD_RESERVE = 128;

struct ConnectionCaps {
    std::size_t total = 0;
    std::size_t per_peer = 0;
};

// Open connections of one kind, counted by peer address, against their caps.
struct ConnectionGate {
    std::mutex mutex;
    ConnectionCaps caps;
    std::size_t open = 0;
    std::map<std::string, std::size_t, std::less<>> by_peer;
};

// The boards' connections (TCP and WebSocket together) and the dashboard's.
extern ConnectionGate BOARD_CONNECTIONS;
extern ConnectionGate DASHBOARD_CONNECTIONS;

// Raises the soft limit of open files to the hard limit; returns the soft limit in force.
std::size_t raise_open_file_limit();

// The caps that a limit of `fd_limit` open files allows.
ConnectionCaps board_connection_caps(std::size_t fd_limit);
ConnectionCaps dashboard_connection_caps(std::size_t fd_limit);
// Sets both gates' caps from the limit.
void set_connection_caps(std::size_t fd_limit);

// Counts one more connection from `peer_address` unless a cap is reached (then false).
bool gate_enter(ConnectionGate& gate, const std::string& peer_address);
// Counts a connection that gate_enter let in as ended.
void gate_leave(ConnectionGate& gate, const std::string& peer_address);

}  // namespace nh3::core
