#pragma once
// What a file the operator edits by hand looked like when last read (calibration, alarm rules):
// a change of any of these reads it again. A cheap stat, done at most every half second.
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>

namespace nh3::access {

struct FileStamp {
    bool exists = false;
    std::int64_t mtime_ns = 0;
    std::int64_t size = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileStamp&) const = default;
};

inline FileStamp stamp_of(const std::filesystem::path& file) {
    struct stat st {};
    FileStamp s;
    if (::stat(file.c_str(), &st) != 0) return s;
    s.exists = true;
    s.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    s.size = static_cast<std::int64_t>(st.st_size);
    s.inode = static_cast<std::uint64_t>(st.st_ino);
    return s;
}

// A stamp that differs from any file's, and from no file's: the next look reads the file.
inline FileStamp never_read() {
    FileStamp s;
    s.mtime_ns = -1;
    return s;
}

inline std::int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace nh3::access
