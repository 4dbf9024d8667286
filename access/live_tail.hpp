#pragma once
// The tail of each live file: which file it is (identity), how far its complete lines go, a check
// of the bytes around that end, and so whether it grew, shrank, was replaced or vanished. A call
// reads only the lines appended since the last one and hands them to the file's history once; a
// file that shrank, was replaced or rewritten is read whole again and counts as a new generation.
// The follower (follower.hpp) moves the tails when the intake says a file grew; the page's view
// brings a tail up to date too, so a file changed by hand is seen at the next look.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "access/live_reader.hpp"
#include "access/live_state.hpp"

namespace nh3::access {

// What a reader holds while it looks at one file: the history under the state's read lock; or,
// for a file read whole at every call (a header without `t_pc`, or with a name twice) or never
// read well, the board's table itself.
struct LiveView {
    std::shared_ptr<const void> owner;  // keeps the state (and its lock) alive while viewed
    std::shared_lock<std::shared_mutex> lock;
    const History* history = nullptr;
    TablePtr table;
    bool pc_supplied = false;  // the file has no `t_pc`: the table carries the load time
    // A whole read of the file under way on another thread (percent): the view is the state as it
    // was before it (none at a start).
    std::optional<int> reading_percent;
};

// Brings the state of `file` (the live file of `device_id`) up to date and answers a view of it.
// Never fails: a read that fails leaves the last good state (or an empty table). A thread holds
// at most one view at a time: bringing a state up to date waits for its readers.
LiveView live_view(const std::filesystem::path& file, std::string_view device_id);

// Heap bytes held by every live state, split into the stored rows and the older history, and
// the number of reconciled rows in each; for measuring.
struct LiveStateBytes {
    std::size_t stored_bytes = 0, stored_rows = 0, older_bytes = 0, older_rows = 0;
    std::size_t bucket_bytes = 0;  // the long windows' buckets
};
LiveStateBytes live_state_bytes();

// Saves the state of every live file read so far that changed since its last save, in the data
// folder's `.state/` (saved_state.hpp), each written whole or not at all; with `catch_up` each is
// first brought up to date (the orderly stop). Answers how many could not be written.
std::size_t save_live_states(bool catch_up);

// The progress of a whole read of `file` under way, in percent, or nothing.
std::optional<int> whole_read_percent(const std::filesystem::path& file);

// Lets a view hand the whole read of a file of at least `min_bytes` to another thread: `defer`
// answers true when that thread will read it. Null: views read whole themselves.
void defer_whole_reads(bool (*defer)(const std::filesystem::path& file), std::uint64_t min_bytes);

// Forgets every live state (tests and benches).
void forget_live_states();

// Where the complete lines of a followed file end.
struct TailEnd {
    bool known = false;            // the file was read well at least once
    std::uint64_t generation = 0;  // one more each time the file was found replaced or shrunk
    std::uint64_t end = 0;         // bytes up to the end of its last complete line
    std::shared_ptr<const std::vector<std::string>> columns;  // its header's names
};

// Brings the tail of `file` up to date (its history with it) and answers where it ends.
TailEnd follow_tail(const std::filesystem::path& file);

// Where the tail of `file` ended at its last reading, without reading.
TailEnd tail_end(const std::filesystem::path& file);

// The records of `file` from offset `from` (a record boundary) on, at most about `max_bytes` of
// them, up to the end of its tail, while the file is still `generation`: each with its end
// offset, its field texts and whether it is a new reading (`fresh`) or a copy of one the file
// held before it. `end` is where the next read goes on. Nothing when the file is no longer the
// one followed or cannot be read.
struct TailRows {
    std::uint64_t end = 0;
    std::vector<CutRow> rows;
};
std::optional<TailRows> read_tail_rows(const std::filesystem::path& file, std::uint64_t generation, std::uint64_t from,
                                       std::size_t max_bytes);

// The `n` bytes of `file` before `offset` (fewer at its start), read through its tail; nothing
// when the file is shorter than `offset` or cannot be read.
std::optional<std::string> read_tail_bytes(const std::filesystem::path& file, std::uint64_t offset, std::size_t n);

// The same, only while the file is still the one followed as `generation`: nothing when it was
// replaced meanwhile, even before its tail was read again.
std::optional<std::string> read_followed_bytes(const std::filesystem::path& file, std::uint64_t generation,
                                               std::uint64_t offset, std::size_t n);

// The offset just after the last line end of `file` as it stands (0 when it has none).
std::uint64_t last_line_end(const std::filesystem::path& file);

// Called, on the thread that moved it, each time a tail grows or starts a new generation.
void on_tail_moved(void (*hook)(const std::filesystem::path& file));

}  // namespace nh3::access
