/*
 * Lowers the soft file size limit of the whole process and ignores SIGXFSZ, so that an oversized
 * write returns an error; the destructor undoes both.
 */
#include "tests/support/file_size_limit.hpp"

#include <stdexcept>

namespace nh3::testsupport {

FileSizeLimit::FileSizeLimit(std::uintmax_t bytes) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &old_action_);
    getrlimit(RLIMIT_FSIZE, &old_limit_);
    // The hard limit is kept, which lets the destructor raise the soft one again.
    rlimit limited = old_limit_;
    limited.rlim_cur = static_cast<rlim_t>(bytes);
    if (setrlimit(RLIMIT_FSIZE, &limited) != 0) {
        sigaction(SIGXFSZ, &old_action_, nullptr);
        throw std::runtime_error("the file size limit cannot be set");
    }
}

FileSizeLimit::~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_limit_);
    sigaction(SIGXFSZ, &old_action_, nullptr);
}

}  // namespace nh3::testsupport
