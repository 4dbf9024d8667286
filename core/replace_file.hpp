#pragma once
// A small file replaced whole: written to a new file beside it, flushed to the disk, then renamed
// over the old one, so a reader sees the old text or the new, never a part.
#include <filesystem>
#include <string_view>

namespace nh3::core {

// False when any step fails; the old file then stays as it was.
bool replace_file(const std::filesystem::path& file, std::string_view text);

}  // namespace nh3::core
