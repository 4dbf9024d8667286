#pragma once
// A position a subscriber keeps in a live file across restarts: the offset after the last row it
// took, with the bytes of the file just before it. A later start goes on from there only while the
// file still holds those bytes there (not shrunk, not replaced by another file).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nh3::access {

inline constexpr std::size_t POSITION_TAIL = 32;  // bytes kept from before the offset

struct FilePosition {
    std::uint64_t offset = 0;
    std::string tail;  // the up to POSITION_TAIL bytes of the live file before `offset`
    bool operator==(const FilePosition&) const = default;
};

// The position at `offset` of a live file, its tail read from the file; nothing when the file
// cannot be read that far.
std::optional<FilePosition> position_at(const std::filesystem::path& live_file, std::uint64_t offset);
// The same while the file is still the one followed as `generation` (not replaced meanwhile).
std::optional<FilePosition> position_at(const std::filesystem::path& live_file, std::uint64_t generation,
                                        std::uint64_t offset);

// Whether the live file still holds the bytes the position was taken from: at least `offset`
// bytes, ending with its tail. The start of a file always fits.
bool position_fits(const std::filesystem::path& live_file, const FilePosition& position);

// "<offset> <tail in hex>", and back; nothing for a text that is not one (a tail longer than
// POSITION_TAIL or than the offset, or shorter than both).
std::string position_text(const FilePosition& position);
std::optional<FilePosition> parse_position(std::string_view text);

}  // namespace nh3::access
