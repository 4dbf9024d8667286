/*
 * Keeps one small text record per live file and tells whether that file is still the one the
 * record was made from. `cursor_at` takes the bytes before an offset, `save_cursor` writes them in
 * hex beside the offset, `load_cursor` reads them back and `cursor_fits` compares them with the
 * file as it is now. A record that is unreadable or inconsistent counts as no cursor.
 */
#include "forward/cursor_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "access/live_tail.hpp"
#include "core/replace_file.hpp"

namespace nh3::forward {

namespace fs = std::filesystem;
using core::replace_file;

namespace {

constexpr std::string_view CURSOR_SUFFIX = ".cursor";
constexpr std::string_view STARTED = "started";

// The whole content of a small file, or nothing.
std::optional<std::string> read_small(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buf[4096];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        // Bounds the memory used on an unexpected file. A cursor record takes at most 86 bytes: 20
        // digits, a blank, 64 hex digits and the line end.
        if (text.size() > 65536) break;
    }
    ::close(fd);
    return text;
}

// Hex keeps line ends in the tail from breaking the one-line record. The cast to unsigned matters:
// a negative char would give an index outside the table.
std::string hex_of(std::string_view bytes) {
    constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (char c : bytes) {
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
        // Both digits must be used: "0g" parses as 0 but stops after one character, so it is
        // refused.
        if (ec != std::errc() || p != hex.data() + i + 2) return std::nullopt;
        out += static_cast<char>(value);
    }
    return out;
}

}  // namespace

fs::path state_dir(const fs::path& data_dir) { return data_dir / ".forward"; }

std::optional<Cursor> load_cursor(const fs::path& state, std::string_view live_name) {
    auto text = read_small(state / (std::string(live_name) + std::string(CURSOR_SUFFIX)));
    if (!text) return std::nullopt;
    // "<offset> <tail in hex>\n"
    std::string_view t(*text);
    // A record without its line end is taken as cut short.
    if (!t.ends_with('\n')) return std::nullopt;
    t.remove_suffix(1);
    auto blank = t.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    Cursor c;
    auto [p, ec] = std::from_chars(t.data(), t.data() + blank, c.offset);
    if (ec != std::errc() || p != t.data() + blank) return std::nullopt;
    auto tail = bytes_of_hex(t.substr(blank + 1));
    if (!tail || tail->size() > CURSOR_TAIL || tail->size() > c.offset) return std::nullopt;
    // The tail must be as long as the offset allows: offset 10 needs exactly 10 bytes, offset 100
    // needs 32. Offset 0 goes with an empty tail, saved as "0", a blank and the line end.
    if (tail->size() < CURSOR_TAIL && tail->size() != c.offset) return std::nullopt;
    c.tail = std::move(*tail);
    return c;
}

bool save_cursor(const fs::path& state, std::string_view live_name, const Cursor& cursor) {
    std::string text = std::to_string(cursor.offset) + " " + hex_of(cursor.tail) + "\n";
    return core::replace_file(state / (std::string(live_name) + std::string(CURSOR_SUFFIX)), text);
}

// The live file's bytes are read through its tail in access/: forwarding opens no live file.
std::optional<Cursor> cursor_at(const fs::path& live_file, std::uint64_t offset) {
    // Nothing precedes offset 0, so the file is not read and may even be missing.
    if (offset == 0) return Cursor{};
    auto tail = access::read_tail_bytes(live_file, offset, CURSOR_TAIL);
    if (!tail) return std::nullopt;
    return Cursor{offset, std::move(*tail)};
}

// Only the tail is compared, not everything before it. A cursor at offset 0 with its empty tail
// fits whatever the file holds.
bool cursor_fits(const fs::path& live_file, const Cursor& cursor) {
    auto now = cursor_at(live_file, cursor.offset);
    return now && now->tail == cursor.tail;
}

std::uint64_t end_of_last_line(const fs::path& live_file) { return access::last_line_end(live_file); }

bool is_started(const fs::path& state) {
    std::error_code ec;
    // With the error code passed, a folder that cannot be examined reads as not started instead of
    // throwing.
    return fs::exists(state / std::string(STARTED), ec);
}

// The file's existence is the mark; `is_started` does not read its content.
bool mark_started(const fs::path& state) { return core::replace_file(state / std::string(STARTED), "1\n"); }

}  // namespace nh3::forward
