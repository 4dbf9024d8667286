#pragma once
// Storage kept from tables let go, for the next large read. Reading the same large file again
// fills vectors that are already touched: fresh memory costs its first touch at every read, and
// kept strings keep their buffers. At most about two tables' worth is kept.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "access/table.hpp"

namespace nh3::access::pool {

// A kept vector with room for at least `want` elements, or an empty one.
std::vector<std::string> take_text(std::size_t want);
std::vector<std::int64_t> take_ints(std::size_t want);
std::vector<double> take_reals(std::size_t want);
std::vector<std::uint8_t> take_flags(std::size_t want);

// The deleter of tables the reader made: their vectors go to the pool, the table goes.
void recycle_table(const Table* table);

}  // namespace nh3::access::pool
