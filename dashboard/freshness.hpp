#pragma once
// A board's own freshness on its overview card: how long ago its latest reading came, whatever
// the window or the clear mark, the colour of that age and the board's status at the card's
// head and foot. The station's link status (the broker line) says when any board last sent;
// this says it for one board.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/table.hpp"

namespace nh3::dashboard {

struct Freshness {
    std::string line;         // "dernière mesure il y a {n}s", or "aucune mesure"
    std::string_view colour;  // the card's left border
    std::string emoji;        // the board's status: 🟢, 🟠 or 🔴
    std::string status;       // "live", "late {n}s", "offline {n}s" or "offline"
};

// From the PC time of the board's latest reading and the local time now (both date-times):
// {n} is whole seconds, a reading dated in the future counting 0. Up to STALE_S seconds green,
// up to OFFLINE_S orange, above red; MUTED without a reading. The status follows the same
// bounds (core::status_for_age).
Freshness freshness(std::optional<nh3::access::DateTime> latest, nh3::access::DateTime now);

// For each id, the latest PC time among the table's rows of that board (rows whose deviceId is
// the id), or none. The table is a board's or a selection's loaded rows, before any window.
std::vector<std::optional<nh3::access::DateTime>> latest_pc_times(const nh3::access::Table& table,
                                                                  const std::vector<std::string>& ids);

}  // namespace nh3::dashboard
