/*
 * Writes the text to a neighbour with ".new" added to its name, in the same folder so that the
 * rename stays on one file system, and removes it when a later step fails.
 */
#include "core/replace_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace nh3::core {

bool replace_file(const std::filesystem::path& file, std::string_view text) {
    std::filesystem::path tmp = file;
    tmp += ".new";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = true;
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    // Must precede the rename: otherwise a power loss could leave the final name on incomplete
    // content.
    if (ok && ::fsync(fd) != 0) ok = false;
    if (::close(fd) != 0) ok = false;
    if (ok && ::rename(tmp.c_str(), file.c_str()) != 0) ok = false;
    if (!ok) ::unlink(tmp.c_str());
    return ok;
}

}  // namespace nh3::core
