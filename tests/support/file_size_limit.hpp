#pragma once
// A write cut short part way, as a full disk cuts it: while a FileSizeLimit lives, no file of
// the process may grow past `bytes`, and a write that would is cut there and fails instead of
// ending the process with SIGXFSZ.
#include <signal.h>
#include <sys/resource.h>

#include <cstdint>

namespace nh3::testsupport {

class FileSizeLimit {
public:
    // Throws std::runtime_error when the limit cannot be set.
    explicit FileSizeLimit(std::uintmax_t bytes);
    // Puts back the limit and the signal's handling as they were.
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    struct sigaction old_action_ {};
    rlimit old_limit_{};
};

}  // namespace nh3::testsupport
