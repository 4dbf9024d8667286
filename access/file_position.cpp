/*
 * Turns a place in a live file into an offset plus the bytes just before it, and into one line of
 * text and back. A saved line goes through parse_position, then position_fits, which reads the
 * tail again at the same offset and compares. No state is kept here.
 */
#include "access/file_position.hpp"

#include <charconv>

#include "access/live_tail.hpp"

namespace nh3::access {

namespace {

std::string hex_of(std::string_view bytes) {
    constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (char c : bytes) {
        // Through unsigned char, since a plain char from 0x80 up may be negative and would index
        // outside HEX.
        const auto byte = static_cast<unsigned char>(c);
        out += HEX[byte >> 4];
        out += HEX[byte & 0xF];
    }
    return out;
}

std::optional<std::string> bytes_of_hex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        unsigned value = 0;
        auto [p, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
        // from_chars stops quietly at a bad digit: "4g" gives 4 with p one short, so the end is
        // checked too.
        if (ec != std::errc() || p != hex.data() + i + 2) return std::nullopt;
        out += static_cast<char>(value);
    }
    return out;
}

}  // namespace

// The live file's bytes are read through its tail: a subscriber opens no live file itself.
std::optional<FilePosition> position_at(const std::filesystem::path& live_file, std::uint64_t offset) {
    // Nothing precedes offset 0, so the file is not read and position_fits holds even without one.
    if (offset == 0) return FilePosition{};
    auto tail = read_tail_bytes(live_file, offset, POSITION_TAIL);
    if (!tail) return std::nullopt;
    return FilePosition{offset, std::move(*tail)};
}

std::optional<FilePosition> position_at(const std::filesystem::path& live_file, std::uint64_t generation,
                                        std::uint64_t offset) {
    auto tail = read_followed_bytes(live_file, generation, offset, POSITION_TAIL);
    if (!tail) return std::nullopt;
    return FilePosition{offset, std::move(*tail)};
}

bool position_fits(const std::filesystem::path& live_file, const FilePosition& position) {
    auto now = position_at(live_file, position.offset);
    return now && now->tail == position.tail;
}

std::string position_text(const FilePosition& position) {
    return std::to_string(position.offset) + " " + hex_of(position.tail);
}

std::optional<FilePosition> parse_position(std::string_view text) {
    auto blank = text.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    FilePosition p;
    auto [end, ec] = std::from_chars(text.data(), text.data() + blank, p.offset);
    if (ec != std::errc() || end != text.data() + blank) return std::nullopt;
    auto tail = bytes_of_hex(text.substr(blank + 1));
    if (!tail || tail->size() > POSITION_TAIL || tail->size() > p.offset) return std::nullopt;
    // With the line above, the tail must be exactly min(POSITION_TAIL, offset) bytes: 10 at offset
    // 10, 32 at offset 100; "0 " parses as the start.
    if (tail->size() < POSITION_TAIL && tail->size() != p.offset) return std::nullopt;
    p.tail = std::move(*tail);
    return p;
}

}  // namespace nh3::access
