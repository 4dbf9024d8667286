#pragma once
// Reconciliation (one row per reading, PC-time order) and loading of boards' reading tables.
#include <string>
#include <string_view>
#include <vector>

#include "access/table.hpp"

namespace nh3::access {

// One row per reading of a table as read, ordered by PC time (missing last, equal times in file
// order). Never changes its argument.
TablePtr prefer_ws_rows(const Table& as_read);

// The board's reading table: empty without columns for an unsafe id or a missing live file.
TablePtr load_data_for(std::string_view device_id);

// The selection's boards joined, ordered by PC time (equal times in selection order).
TablePtr load_data_multi(const std::vector<std::string>& device_ids);

}  // namespace nh3::access
