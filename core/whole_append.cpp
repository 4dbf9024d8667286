#include "core/whole_append.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace nh3::core {

namespace {

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// O_NONBLOCK: a pipe put where a file should be fails at once instead of holding the lock.
constexpr int APPEND_FLAGS = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK;
constexpr mode_t FILE_MODE = 0644;

// A file that stands with content has its header; one that is missing or empty needs it.
bool has_content(const std::filesystem::path& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 && st.st_size > 0;
}

AppendOutcome attempt(const std::filesystem::path& file, std::string_view header, std::string_view text,
                      std::mutex& lock, bool first) {
    // On the first attempt a missing header is the header step failing; later it is one more
    // failed attempt.
    const AppendOutcome header_failed = first ? AppendOutcome::NoHeader : AppendOutcome::Failed;
    std::lock_guard guard(lock);
    int fd = ::open(file.c_str(), APPEND_FLAGS, FILE_MODE);
    if (fd < 0) {
        int err = errno;  // the caller's report names why the file could not be opened
        bool content = header.empty() || has_content(file);
        errno = err;
        return content ? AppendOutcome::Failed : header_failed;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return AppendOutcome::Failed;
    }
    const off_t before = st.st_size;
    if (before == 0 && !header.empty() && !write_all(fd, header)) {
        (void)::ftruncate(fd, before);
        ::close(fd);
        return header_failed;
    }
    bool ok = write_all(fd, text);
    if (!ok) (void)::ftruncate(fd, before);  // the file holds no part of this attempt
    if (::close(fd) != 0) ok = false;
    return ok ? AppendOutcome::Written : AppendOutcome::Failed;
}

}  // namespace

AppendOutcome append_whole(const std::filesystem::path& file, std::string_view header, std::string_view text,
                           std::mutex& lock) {
    for (int n = 0; n < APPEND_ATTEMPTS; ++n) {
        AppendOutcome outcome = attempt(file, header, text, lock, n == 0);
        if (outcome != AppendOutcome::Failed) return outcome;
        std::this_thread::sleep_for(APPEND_PAUSE);
    }
    return AppendOutcome::Failed;
}

bool ensure_header(const std::filesystem::path& file, std::string_view header, std::mutex& lock) {
    std::lock_guard guard(lock);
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0) {
        if (st.st_size > 0) return true;
    } else if (errno != ENOENT) {
        return false;
    }
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, FILE_MODE);
    if (fd < 0) return false;
    bool ok = write_all(fd, header);
    if (!ok) (void)::ftruncate(fd, 0);
    if (::close(fd) != 0) ok = false;
    return ok;
}

}  // namespace nh3::core
