#pragma once
// Appending text to a file that readers take in line by line (live files, record files): the
// text lands whole or not at all, and a file this helper creates or finds empty gets its header
// first. A write cut short (a full disk) is cut back to the size before it, so the next row never
// continues half a row.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string_view>

namespace nh3::core {

inline constexpr int APPEND_ATTEMPTS = 2;
inline constexpr std::chrono::milliseconds APPEND_PAUSE{30};

enum class AppendOutcome {
    Written,   // the text (after the header, when the file needed it) is in the file
    Failed,    // both attempts failed; nothing of the text is left behind
    NoHeader,  // the file needed its header and could not get it; nothing was appended
};

// At most APPEND_ATTEMPTS attempts, each holding `lock` while it opens the file for appending
// (creating it), writes `header` first when the file is empty, writes `text`, and closes it. A
// failed attempt cuts the file back to its size before the attempt; the lock is released and
// APPEND_PAUSE follows, also after the last attempt. When the first attempt finds a file that
// is missing or empty and cannot give it its header, the outcome is NoHeader, without retry.
// An empty `header` means the file has none.
AppendOutcome append_whole(const std::filesystem::path& file, std::string_view header, std::string_view text,
                           std::mutex& lock);

// The header step alone, under `lock`: a file that is missing or 0 bytes long gets `header`.
// False when the file can be neither tested nor given its header (not retried).
bool ensure_header(const std::filesystem::path& file, std::string_view header, std::mutex& lock);

}  // namespace nh3::core
