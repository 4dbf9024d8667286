#include "core/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace core {

namespace {
void write_whole(int fd, const std::string& line) {
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // a closed console loses the line, never the station
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
}
}  // namespace

void log_line(std::string_view tag, std::string_view text) {
    std::string line;
    line.reserve(tag.size() + text.size() + 4);
    line += '[';
    line += tag;
    line += "] ";
    line += text;
    line += '\n';
    write_whole(STDOUT_FILENO, line);
}

void report_error(std::string_view text) {
    std::string line(text);
    line += '\n';
    write_whole(STDERR_FILENO, line);
}

}  // namespace core
