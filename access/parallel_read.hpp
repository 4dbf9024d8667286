#pragma once
// The whole read of a big live file on every core: the file is cut into parts at line ends, the
// parts are parsed at once on worker threads, and their rows are handed on in file order, as
// feed_file hands them (live_reader.hpp). A part whose last record does not end where the part
// does (a quoted field across a line end, a torn row) ends the parallel read there: the rest is
// read in one piece after another, so the result is always that of the serial read.
#include <cstddef>
#include <cstdint>
#include <functional>

#include "access/live_reader.hpp"

namespace nh3::access {

// As feed_file, except that `on_rows` may be called on a worker thread: one batch at a time, in
// file order; what it throws is thrown again here. Files smaller than a few parts are read
// serially.
FedFile feed_file_parallel(int fd, std::uint64_t offset, LiveReader& reader,
                           const std::function<bool(LiveReader&)>& on_rows, std::size_t tail_size);

// Bytes per part (tests make them small to cut small files into many parts).
std::size_t parallel_part_bytes();
void set_parallel_part_bytes(std::size_t bytes);

}  // namespace nh3::access
