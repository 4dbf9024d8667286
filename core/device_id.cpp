/*
 * Checks device ids before they become paths in the data folder.
 */
#include "core/device_id.hpp"

#include "core/settings.hpp"

namespace nh3::core {

bool is_safe_device_id(std::string_view id) {
    if (id.empty() || id == "." || id == "..") return false;
    // The explicit length 3 keeps the NUL in the set.
    return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::optional<std::filesystem::path> live_file_path(std::string_view id) {
    if (!is_safe_device_id(id)) return std::nullopt;
    return settings().DATA_DIR / live_file_name(id);
}

}  // namespace nh3::core
