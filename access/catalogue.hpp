#pragma once
// The device catalogue (the boards that have a live file) and the tolerant reading of live files.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/table.hpp"

namespace nh3::access {

// Ids of every live file in the data folder, in ascending code-point order; empty when the
// folder cannot be listed.
std::vector<std::string> list_devices();

// One attempt at reading a live file: the table, or nothing when the file cannot be read, is not
// UTF-8 or has no header line. A last line without its line end is still being written and is
// left out; a quoted field still open at the end, with a line end after its opening quote, is a
// torn row: skipped up to that line end, and the rows after it are read.
std::optional<Table> read_live_csv(const std::filesystem::path& file);
// The same over text already in memory.
std::optional<Table> parse_live_csv(std::string_view text);

// Two attempts with a 30 ms pause after each failed one; then the last good table of that file
// (CSV_CACHE) or an empty table. Never fails.
TablePtr _read_csv_safe(const std::filesystem::path& file);

// Bytes of storage kept from tables let go, for the next reads (counted like heap_bytes).
std::size_t spare_bytes();

// The last good table read from `file`, or null.
TablePtr cached_table(const std::filesystem::path& file);

}  // namespace nh3::access
