#pragma once
// Breaks in a chart's line where readings stopped for a while: an outage drawn as a straight
// line would make an offline sensor look calm. Only the charts break; the rows are unchanged.
#include <cstddef>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/table.hpp"

namespace nh3::dashboard {

// Positions i of ascending PC times where the line breaks between point i - 1 and point i: the two
// are further apart than max(30 s, 5 x the median spacing of the run).
std::vector<std::size_t> gap_positions(const std::vector<nh3::access::DateTime>& times);

// The JSON array with a null inserted before each of the (ascending) positions.
nlohmann::json with_breaks(nlohmann::json values, const std::vector<std::size_t>& positions);

}  // namespace nh3::dashboard
