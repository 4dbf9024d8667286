#include "intake/row_start.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/csv_end.hpp"
#include "core/file_descriptor.hpp"

namespace nh3::intake {

RowStartMend row_start_mend(std::string_view tail, bool from_start, std::size_t columns) {
    if (tail.empty()) return {};
    std::size_t start = 0;
    if (!from_start) {
        std::size_t lf = tail.find('\n');
        if (lf == tail.npos) lf = tail.size() - 1;  // one row longer than the window: torn all the same
        start = lf + 1;
        if (start == tail.size()) return {};
    }
    const core::CsvEnd end = core::csv_end(tail.substr(start));
    if (end.line_end && !end.quoted) return {};
    // The header is the file's first line.
    if (from_start && end.last_row_start == 0) return {RowStartMend::Kind::Truncate, {}};
    // A row with all its fields lacks only its line end (a file edited by hand); any other is
    // a part of a row and must not read as a reading.
    if (!end.quoted && end.fields == columns) return {RowStartMend::Kind::Append, "\n"};
    std::string text = end.quoted ? "\"" : "";
    text.append(columns, ',');
    text += '\n';
    return {RowStartMend::Kind::Append, text};
}

bool end_where_a_row_can_start(const std::filesystem::path& file, std::size_t columns) {
    core::FileDescriptor fd(::open(file.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    if (!fd) return errno == ENOENT;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode) || st.st_size == 0) return true;
    const auto size = static_cast<std::size_t>(st.st_size);
    const std::size_t n = std::min(size, ROW_START_WINDOW);
    std::string tail(n, '\0');
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::pread(fd.get(), tail.data() + got, n - got, static_cast<off_t>(size - n + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    RowStartMend mend = row_start_mend(tail, n == size, columns);
    if (mend.kind == RowStartMend::Kind::Truncate) return ::ftruncate(fd.get(), 0) == 0;
    std::string_view text = mend.text;
    while (!text.empty()) {
        ssize_t w = ::write(fd.get(), text.data(), text.size());
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            (void)::ftruncate(fd.get(), st.st_size);  // nothing of a mend cut short stays behind
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(w));
    }
    return true;
}

}  // namespace nh3::intake
