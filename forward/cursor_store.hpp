#pragma once
// Cursors of forwarding: per live file, the byte offset after the last row the broker has
// acknowledged, with the bytes just before it, kept in a state folder inside the data folder.
// The catalogue lists only "live_*.csv" entries of the data folder itself, so it never sees them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "access/file_position.hpp"

namespace nh3::forward {

inline constexpr std::size_t CURSOR_TAIL = access::POSITION_TAIL;  // bytes kept from before the offset

// The offset and the up to CURSOR_TAIL bytes of the live file before it.
using Cursor = access::FilePosition;

// DATA_DIR/.forward
std::filesystem::path state_dir(const std::filesystem::path& data_dir);

// The cursor saved for a live file (by its file name), or nothing when none or unreadable.
std::optional<Cursor> load_cursor(const std::filesystem::path& state, std::string_view live_name);

// Replaces the saved cursor in one step (a new file renamed over the old one), so that a station
// stopped at any moment finds either the old cursor or the new one. False when it cannot.
bool save_cursor(const std::filesystem::path& state, std::string_view live_name, const Cursor& cursor);

// The cursor at `offset` of a live file, with its tail read from the file; nothing when the file
// cannot be read that far.
std::optional<Cursor> cursor_at(const std::filesystem::path& live_file, std::uint64_t offset);

// Whether the live file still holds the bytes the cursor was taken from: at least `offset` bytes,
// ending with the cursor's tail. A file that shrank or was replaced does not.
bool cursor_fits(const std::filesystem::path& live_file, const Cursor& cursor);

// The offset just after the last line end of the live file (0 when it has none yet).
std::uint64_t end_of_last_line(const std::filesystem::path& live_file);

// The first time forwarding runs in a data folder, the state folder receives this mark once the
// starting cursors are saved.
bool is_started(const std::filesystem::path& state);
bool mark_started(const std::filesystem::path& state);

}  // namespace nh3::forward
