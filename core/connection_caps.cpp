#include "core/connection_caps.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace nh3::core {

namespace {

// Budgets beyond what a plant ever needs: a thread per TCP board, a coroutine per page request.
constexpr std::size_t MOST_BOARD_CONNECTIONS = 4096;
constexpr std::size_t MOST_DASHBOARD_CONNECTIONS = 1024;
constexpr std::size_t DEFAULT_FD_LIMIT = 1024;

std::size_t usable(std::size_t fd_limit) { return fd_limit > 2 * FD_RESERVE ? fd_limit - FD_RESERVE : fd_limit / 2; }

ConnectionCaps caps_of(std::size_t total) {
    total = std::max<std::size_t>(total, 4);
    // One address keeps a quarter: the rest stays open to other boards and pages.
    return {total, std::max<std::size_t>(total / 4, 4)};
}

}  // namespace

ConnectionGate BOARD_CONNECTIONS{{}, board_connection_caps(DEFAULT_FD_LIMIT), 0, {}};
ConnectionGate DASHBOARD_CONNECTIONS{{}, dashboard_connection_caps(DEFAULT_FD_LIMIT), 0, {}};

std::size_t raise_open_file_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return DEFAULT_FD_LIMIT;
    if (lim.rlim_cur < lim.rlim_max) {
        rlimit raised = lim;
        raised.rlim_cur = lim.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
    }
    if (lim.rlim_cur == RLIM_INFINITY) return 1u << 20;
    return static_cast<std::size_t>(lim.rlim_cur);
}

ConnectionCaps board_connection_caps(std::size_t fd_limit) {
    return caps_of(std::min(usable(fd_limit) / 2, MOST_BOARD_CONNECTIONS));
}

ConnectionCaps dashboard_connection_caps(std::size_t fd_limit) {
    return caps_of(std::min(usable(fd_limit) / 4, MOST_DASHBOARD_CONNECTIONS));
}

void set_connection_caps(std::size_t fd_limit) {
    {
        std::lock_guard lock(BOARD_CONNECTIONS.mutex);
        BOARD_CONNECTIONS.caps = board_connection_caps(fd_limit);
    }
    std::lock_guard lock(DASHBOARD_CONNECTIONS.mutex);
    DASHBOARD_CONNECTIONS.caps = dashboard_connection_caps(fd_limit);
}

bool gate_enter(ConnectionGate& gate, const std::string& peer_address) {
    std::lock_guard lock(gate.mutex);
    if (gate.open >= gate.caps.total) return false;
    std::size_t& mine = gate.by_peer[peer_address];
    if (mine >= gate.caps.per_peer) {
        if (mine == 0) gate.by_peer.erase(peer_address);
        return false;
    }
    ++mine;
    ++gate.open;
    return true;
}

void gate_leave(ConnectionGate& gate, const std::string& peer_address) {
    std::lock_guard lock(gate.mutex);
    auto it = gate.by_peer.find(peer_address);
    if (it == gate.by_peer.end()) return;
    if (--it->second == 0) gate.by_peer.erase(it);
    if (gate.open > 0) --gate.open;
}

}  // namespace nh3::core
