/*
 * Keeps each live file's cursor as a one-line text file in the state folder, next to a mark saying
 * that forwarding has started there. Saving turns a position into text and replaces the file;
 * loading reads it back and parses it, giving nothing if any step fails. Positions in the live
 * files themselves are worked out by the access functions.
 */
#include "forward/cursor_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "access/live_tail.hpp"
#include "core/replace_file.hpp"

namespace nh3::forward {

namespace fs = std::filesystem;
using core::replace_file;

namespace {

// Added to the full file name: live_a.csv gives live_a.csv.cursor.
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
        // A signal interrupted the read before any byte came, so it is tried again rather than
        // taken as a failure.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        // Bounds the memory used: after 16 full reads the size is exactly 65536 and reading goes
        // on; the 17th ends it at 69632.
        if (text.size() > 65536) break;
    }
    ::close(fd);
    return text;
}

}  // namespace

fs::path state_dir(const fs::path& data_dir) { return data_dir / ".forward"; }

std::optional<Cursor> load_cursor(const fs::path& state, std::string_view live_name) {
    auto text = read_small(state / (std::string(live_name) + std::string(CURSOR_SUFFIX)));
    if (!text) return std::nullopt;
    // "<offset> <tail in hex>\n"
    std::string_view t(*text);
    // The newline is written last, so text without it is incomplete and its tail could be cut
    // short; an empty file is refused here too.
    if (!t.ends_with('\n')) return std::nullopt;
    t.remove_suffix(1);
    return access::parse_position(t);
}

// On false, CursorSaver::run reads errno at once, so a step added after the replacement must
// preserve it.
bool save_cursor(const fs::path& state, std::string_view live_name, const Cursor& cursor) {
    std::string text = access::position_text(cursor) + "\n";
    return core::replace_file(state / (std::string(live_name) + std::string(CURSOR_SUFFIX)), text);
}

std::optional<Cursor> cursor_at(const fs::path& live_file, std::uint64_t offset) {
    return access::position_at(live_file, offset);
}

bool cursor_fits(const fs::path& live_file, const Cursor& cursor) { return access::position_fits(live_file, cursor); }

std::uint64_t end_of_last_line(const fs::path& live_file) { return access::last_line_end(live_file); }

bool is_started(const fs::path& state) {
    std::error_code ec;
    // With ec, a failed lookup answers false instead of throwing.
    return fs::exists(state / std::string(STARTED), ec);
}

bool mark_started(const fs::path& state) { return core::replace_file(state / std::string(STARTED), "1\n"); }

}  // namespace nh3::forward
