#pragma once
// Device ids name files: a safe id is one file-name component.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/live_layout.hpp"

namespace nh3::core {

// Not empty, neither "." nor "..", and free of "/", "\\" and NUL.
bool is_safe_device_id(std::string_view id);

// DATA_DIR / live_file_name(id), or nothing for an id that is not safe.
std::optional<std::filesystem::path> live_file_path(std::string_view id);

}  // namespace nh3::core
