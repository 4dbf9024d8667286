#pragma once
// Reconciliation (one row per reading, PC-time order) and loading of boards' reading tables.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/table.hpp"

namespace nh3::access {

// One row per reading of a table as read, ordered by PC time (missing last, equal times in file
// order). Never changes its argument.
TablePtr prefer_ws_rows(const Table& as_read);

// The board's reading table: empty without columns for an unsafe id or a missing live file.
// Made from the file's live state, which takes in only what was appended since the last call.
TablePtr load_data_for(std::string_view device_id);

// The same made from a whole read of the file (the tolerant read and its cache): the reference
// the live state answers like.
TablePtr load_data_for_whole(std::string_view device_id);

// A table as read, reconciled: one row per reading in PC-time order, at most `max_rows` (the
// latest), the device id set on every row when one is given.
Table reconcile_board(const Table& as_read, std::optional<std::string_view> device_id, std::size_t max_rows);

// The rows of a table as read that stay after reconciliation, in PC-time order; `pc` receives
// every row's PC time (NO_PC_TIME when missing, the load time without a `t_pc` column).
std::vector<std::size_t> reading_order(const Table& as_read, std::vector<std::int64_t>& pc);

// The progress of a whole read of the board's live file under way, in percent, or nothing.
std::optional<int> history_read_percent(std::string_view device_id);

// The selection's boards joined, ordered by PC time (equal times in selection order).
TablePtr load_data_multi(const std::vector<std::string>& device_ids);

// Non-empty tables joined as load_data_multi joins them: PC-time order, equal times in the given
// order; a column is integer only when integer in every table. One table comes back itself.
TablePtr join_tables(const std::vector<TablePtr>& tables);

}  // namespace nh3::access
