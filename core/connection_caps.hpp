#pragma once
// Open files are a shared budget: every connection holds one, and so does every live file,
// record file and dashboard answer while it is written. The station raises its limit at start
// and caps the connections it keeps open, in total and per peer address, well below that limit,
// so a crowd of idle sockets cannot starve the files or the page.
//
// A full cap must not keep newcomers out either: an address that holds fewer connections than
// the address holding the most takes the place of that address's oldest idle connection. A
// connection that has spoken lately (a board's line, a page's request) is never the one closed.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace nh3::core {

// Descriptors left to files, the dashboard's work and the program itself.
inline constexpr std::size_t FD_RESERVE = 128;

// A connection that never spoke is idle; one that spoke is idle this long after it last did
// (ten periods of a board sending once a second).
inline constexpr std::chrono::seconds IDLE_AFTER_LAST_WORD{10};

struct ConnectionCaps {
    std::size_t total = 0;
    std::size_t per_peer = 0;
};

using ConnectionId = std::uint64_t;  // 0: refused

struct GateEntry {
    std::string label;     // how the connection is named in the log
    std::string_view tag;  // the log tag of its server
    int fd = -1;           // shut down to close it from outside; valid while it is registered
    std::chrono::steady_clock::time_point last;
    bool spoke = false;
};

// Open connections of one kind, counted by peer address, against their caps.
struct ConnectionGate {
    std::mutex mutex;
    ConnectionCaps caps;
    std::string_view one;   // "connection", as refusal lines count them
    std::string_view many;  // "connections"
    std::size_t open = 0;
    std::map<std::string, std::map<ConnectionId, GateEntry>, std::less<>> by_peer;
    std::unordered_map<ConnectionId, std::string> address_of;
    ConnectionId next_id = 1;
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

// Registers the connection `fd` from `peer_address` unless its address is at its cap, or the
// total is reached and no idle connection of a larger holder can make room (then 0, and the
// refusal is counted for the log under `tag`). The fd must stay open until gate_leave.
ConnectionId gate_enter(ConnectionGate& gate, const std::string& peer_address, int fd, std::string_view tag,
                        std::string label);
// The connection spoke (a complete line, a request): it is not idle.
void gate_active(ConnectionGate& gate, ConnectionId id);
// Unregisters a connection before its descriptor is closed.
void gate_leave(ConnectionGate& gate, ConnectionId id);

// Closes every connection of the gate that has not spoken for `longest` (counted in the log).
void close_silent_connections(ConnectionGate& gate, std::chrono::seconds longest);

// Holds a registered connection and unregisters it when it goes. Declare it after the socket it
// counts, so that it goes first: a descriptor is never closed while still registered.
struct GateTicket {
    ConnectionGate& gate;
    ConnectionId id;
    GateTicket(ConnectionGate& g, ConnectionId i) : gate(g), id(i) {}
    GateTicket(const GateTicket&) = delete;
    GateTicket& operator=(const GateTicket&) = delete;
    ~GateTicket() { gate_leave(gate, id); }
    void active() const { gate_active(gate, id); }
};

}  // namespace nh3::core
