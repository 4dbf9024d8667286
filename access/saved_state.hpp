#pragma once
// A live file's derived state as saved in the data folder's hidden `.state/` folder: its history
// (kept rows, reading keys, buckets) and where its tail stood, with what identifies the file it
// was read from. A start loads it and reads only what was appended since; anything that does not
// match is dropped and the file read whole. The files are derived only: deleting them costs a
// whole read at the next start.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "access/live_state.hpp"

namespace nh3::access {

// Bumped whenever what is saved, or what it means, changes: a state of another version is dropped.
inline constexpr std::uint32_t SAVED_STATE_VERSION = 1;

// Where the tail of the file stood, and how the file was known then.
struct SavedTail {
    std::uint64_t dev = 0, ino = 0;
    std::int64_t born_s = 0, born_ns = 0;                       // creation time where the file system keeps one
    std::uint64_t used = 0;                                     // bytes up to the end of the last complete record
    std::string head, tail;                                     // the first and the last bytes of those
    std::uint64_t samples = 0;                                  // a hash of bytes spread through them (sample_hash)
    std::vector<std::uint64_t> copies;                          // end offsets of rows repeating an earlier reading
    std::vector<std::pair<std::uint64_t, std::uint64_t>> torn;  // torn rows skipped
    std::uint64_t kept_limit = 0;                               // kept_rows_limit() when saved
    std::string curve;                                          // the NH3 curve of the buckets as text (empty: none)
};

struct SavedState {
    std::unique_ptr<History> history;
    SavedTail tail;
};

// A hash of small windows of bytes spread evenly through the first `used` bytes of the open file
// `fd`: a file edited by hand in its middle, without a change to its first and last bytes, most
// likely changes it. Nothing when the file cannot be read that far.
std::optional<std::uint64_t> sample_hash(int fd, std::uint64_t used);

// The file a live file's state is saved to.
std::filesystem::path saved_state_path(const std::filesystem::path& live_file);

// The bytes of a saved state (a version, a checksum, then the history and the tail).
std::string encode_saved_state(const History& h, const SavedTail& tail);

// A saved state from its bytes, or nothing with `why` saying what was wrong.
std::optional<SavedState> decode_saved_state(std::string_view bytes, std::string& why);

}  // namespace nh3::access
