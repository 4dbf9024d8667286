#pragma once
// Events that can come by the thousand each second (refused connections, readings of boards
// beyond the bound) are logged as at most one line per subject and period, with their count:
// "[TCP] refused 127.0.0.2: 1,523 connections in 10 s (too many)". The first event of a quiet
// subject is logged at once ("refused 127.0.0.2: 1 connection (too many)"); the events after it
// are counted and logged when the period ends, and so on while they go on.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace nh3::core {

struct CountedEvent {
    std::string_view tag;   // "TCP"
    std::string head;       // "refused 127.0.0.2: "
    std::string_view one;   // "connection"
    std::string_view many;  // "connections"
    std::string tail;       // " (too many)"
    std::chrono::seconds period{10};
};

// Counts `n` events of the subject (tag, head, tail) in its current period.
void count_event(const CountedEvent& event, std::uint64_t n = 1);

// Writes the line of every period that has ended with events in it (of every period when `all`,
// as the station stops).
void flush_counted_events(bool all = false);

// 1523 as "1,523".
std::string grouped(std::uint64_t n);

}  // namespace nh3::core
