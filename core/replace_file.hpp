#pragma once
// State a job keeps across restarts is written whole or not at all: a new file beside the old
// one, flushed to the disk, then renamed over it.
#include <filesystem>
#include <string_view>

namespace nh3::core {

// False when it cannot; the old file then stays as it was.
bool replace_file(const std::filesystem::path& file, std::string_view text);

}  // namespace nh3::core
