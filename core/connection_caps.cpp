/*
 * Limits how many connections are open, in total and per peer address, with one gate for boards
 * and one for the dashboard. gate_enter registers a connection and gives an id, gate_active renews
 * its time, and gate_leave removes it. by_peer, address_of and open describe the same set of
 * connections, so they change together under the gate's mutex. A full gate may close an idle
 * connection of the address holding the most, and close_silent_connections ends those quiet for
 * too long.
 */
#include "core/connection_caps.hpp"

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>

#include "core/counted_log.hpp"

namespace nh3::core {

namespace {

using Clock = std::chrono::steady_clock;

// Budgets beyond what a plant ever needs: a thread per TCP board, a coroutine per page request.
constexpr std::size_t MOST_BOARD_CONNECTIONS = 4096;
constexpr std::size_t MOST_DASHBOARD_CONNECTIONS = 1024;
constexpr std::size_t DEFAULT_FD_LIMIT = 1024;

// Sets FD_RESERVE descriptors aside for other uses. Up to twice the reserve it takes half instead,
// so the unsigned subtraction cannot wrap; at exactly twice the reserve both ways give the same
// number.
std::size_t usable(std::size_t fd_limit) { return fd_limit > 2 * FD_RESERVE ? fd_limit - FD_RESERVE : fd_limit / 2; }

// A total of 4096 gives 1024 per address. A total of 10 gives 4, since the floor of 4 beats 10 / 4
// = 2.
ConnectionCaps caps_of(std::size_t total) {
    total = std::max<std::size_t>(total, 4);
    // One address keeps a quarter: the rest stays open to other boards and pages.
    return {total, std::max<std::size_t>(total / 4, 4)};
}

// A connection that has not spoken yet is idle at once; one that has spoken becomes idle only
// after IDLE_AFTER_LAST_WORD.
bool is_idle(const GateEntry& e, Clock::time_point now) { return !e.spoke || now - e.last >= IDLE_AFTER_LAST_WORD; }

// Closes a registered connection from outside: its reader sees the end of the stream, and its
// own code unregisters (a no-op by then) and closes the descriptor.
void shut(ConnectionGate& gate, std::map<ConnectionId, GateEntry>& of_peer,
          std::map<ConnectionId, GateEntry>::iterator it) {
    ::shutdown(it->second.fd, SHUT_RDWR);
    // The caller holds the mutex. An emptied of_peer stays in by_peer, and the caller has to erase
    // it.
    gate.address_of.erase(it->first);
    of_peer.erase(it);
    if (gate.open > 0) --gate.open;
}

// Makes room for `newcomer` (holding `mine`): the oldest idle connection of the address that
// holds the most, when that address holds more than the newcomer.
bool make_room(ConnectionGate& gate, std::size_t mine) {
    auto largest = gate.by_peer.end();
    for (auto it = gate.by_peer.begin(); it != gate.by_peer.end(); ++it) {
        if (largest == gate.by_peer.end() || it->second.size() > largest->second.size()) largest = it;
    }
    // With an equal share nothing is closed: a newcomer holding 2 gets room from an address with 3
    // connections, not from one with 2. Two addresses thus cannot keep pushing each other out.
    if (largest == gate.by_peer.end() || largest->second.size() <= mine) return false;
    const auto now = Clock::now();
    auto& of_peer = largest->second;
    auto oldest = of_peer.end();
    for (auto it = of_peer.begin(); it != of_peer.end(); ++it) {
        if (is_idle(it->second, now) && (oldest == of_peer.end() || it->second.last < oldest->second.last)) oldest = it;
    }
    // When the largest holder has no idle connection, the newcomer is refused; smaller holders are
    // not searched.
    if (oldest == of_peer.end()) return false;
    // Counted before shut, which erases the entry whose tag is read here.
    count_event({oldest->second.tag, "closed " + largest->first + ": ", "idle connection", "idle connections",
                 " (room for other addresses)"});
    shut(gate, of_peer, oldest);
    if (of_peer.empty()) gate.by_peer.erase(largest);
    return true;
}

}  // namespace

// Until set_connection_caps runs, both gates use the caps for DEFAULT_FD_LIMIT.
ConnectionGate BOARD_CONNECTIONS{{}, board_connection_caps(DEFAULT_FD_LIMIT), "connection", "connections", 0, {}, {},
                                 1};
ConnectionGate DASHBOARD_CONNECTIONS{
    {}, dashboard_connection_caps(DEFAULT_FD_LIMIT), "dashboard connection", "dashboard connections", 0, {}, {}, 1};

// Raises the soft limit to the hard one, which needs no privilege, and returns the limit in force;
// if raising fails, that is the old soft limit.
std::size_t raise_open_file_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return DEFAULT_FD_LIMIT;
    if (lim.rlim_cur < lim.rlim_max) {
        rlimit raised = lim;
        raised.rlim_cur = lim.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
    }
    // An unlimited setting is reported as 1048576, a finite number the cap arithmetic can work
    // with.
    if (lim.rlim_cur == RLIM_INFINITY) return 1u << 20;
    return static_cast<std::size_t>(lim.rlim_cur);
}

ConnectionCaps board_connection_caps(std::size_t fd_limit) {
    // Boards get half of the usable descriptors and the dashboard a quarter, before the upper
    // bounds apply.
    return caps_of(std::min(usable(fd_limit) / 2, MOST_BOARD_CONNECTIONS));
}

ConnectionCaps dashboard_connection_caps(std::size_t fd_limit) {
    return caps_of(std::min(usable(fd_limit) / 4, MOST_DASHBOARD_CONNECTIONS));
}

// Lowering the caps closes nothing by itself; it affects the next gate_enter. The two locks are
// held one after the other, not together.
void set_connection_caps(std::size_t fd_limit) {
    {
        std::lock_guard lock(BOARD_CONNECTIONS.mutex);
        BOARD_CONNECTIONS.caps = board_connection_caps(fd_limit);
    }
    std::lock_guard lock(DASHBOARD_CONNECTIONS.mutex);
    DASHBOARD_CONNECTIONS.caps = dashboard_connection_caps(fd_limit);
}

ConnectionId gate_enter(ConnectionGate& gate, const std::string& peer_address, int fd, std::string_view tag,
                        std::string label) {
    std::lock_guard lock(gate.mutex);
    auto found = gate.by_peer.find(peer_address);
    const std::size_t mine = found == gate.by_peer.end() ? 0 : found->second.size();
    // The address's own cap is tested first, so an address already at its limit cannot cause
    // another's connection to be closed.
    const bool room = mine < gate.caps.per_peer && (gate.open < gate.caps.total || make_room(gate, mine));
    if (!room) {
        count_event({tag, "refused " + peer_address + ": ", gate.one, gate.many, " (too many)"});
        return 0;
    }
    // Returning 0 means refused. The descriptor must stay open until gate_leave, because shut may
    // call shutdown on that number.
    const ConnectionId id = gate.next_id++;
    gate.by_peer[peer_address].emplace(id, GateEntry{std::move(label), tag, fd, Clock::now(), false});
    gate.address_of.emplace(id, peer_address);
    ++gate.open;
    return id;
}

void gate_active(ConnectionGate& gate, ConnectionId id) {
    std::lock_guard lock(gate.mutex);
    auto a = gate.address_of.find(id);
    // The connection may have been closed to make room meanwhile. Without this return, the []
    // lookups below would create an empty entry.
    if (a == gate.address_of.end()) return;
    auto& entry = gate.by_peer[a->second][id];
    entry.last = Clock::now();
    entry.spoke = true;
}

void gate_leave(ConnectionGate& gate, ConnectionId id) {
    std::lock_guard lock(gate.mutex);
    auto a = gate.address_of.find(id);
    if (a == gate.address_of.end()) return;  // never let in, or already closed to make room
    auto peer = gate.by_peer.find(a->second);
    if (peer != gate.by_peer.end()) {
        peer->second.erase(id);
        if (peer->second.empty()) gate.by_peer.erase(peer);
    }
    gate.address_of.erase(a);
    if (gate.open > 0) --gate.open;
}

void close_silent_connections(ConnectionGate& gate, std::chrono::seconds longest) {
    std::lock_guard lock(gate.mutex);
    const auto now = Clock::now();
    const std::string tail = " (no complete line for " + std::to_string(longest.count()) + " s)";
    for (auto peer = gate.by_peer.begin(); peer != gate.by_peer.end();) {
        auto& of_peer = peer->second;
        for (auto it = of_peer.begin(); it != of_peer.end();) {
            // last starts at entry and moves only with gate_active, so a connection that never
            // spoke is timed from its entry. With longest at 300 s, 299 s of silence stays and 300
            // s is closed.
            if (now - it->second.last < longest) {
                ++it;
                continue;
            }
            count_event({it->second.tag, "closed " + peer->first + ": ", gate.one, gate.many, tail});
            // The next position is taken first because shut erases it; erasing from a map leaves
            // the other iterators valid.
            auto next = std::next(it);
            shut(gate, of_peer, it);
            it = next;
        }
        peer = of_peer.empty() ? gate.by_peer.erase(peer) : std::next(peer);
    }
}

}  // namespace nh3::core
