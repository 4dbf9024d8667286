/*
 * Builds live file names from ids and takes ids back out of names, by the same prefix and suffix.
 */
#include "core/live_layout.hpp"

#include <algorithm>

namespace nh3::core {

bool is_number_column(std::string_view name) {
    return std::find(NUMBER_COLUMNS.begin(), NUMBER_COLUMNS.end(), name) != NUMBER_COLUMNS.end();
}

std::string live_file_name(std::string_view id) {
    std::string name(LIVE_PREFIX);
    name += id;
    name += LIVE_SUFFIX;
    return name;
}

std::optional<std::string> device_id_of_live_name(std::string_view file_name) {
    // The length test keeps the subtraction below from wrapping. "live_.csv" just passes and gives
    // an empty id, not nullopt.
    if (file_name.size() < LIVE_PREFIX.size() + LIVE_SUFFIX.size() || !file_name.starts_with(LIVE_PREFIX) ||
        !file_name.ends_with(LIVE_SUFFIX)) {
        return std::nullopt;
    }
    return std::string(
        file_name.substr(LIVE_PREFIX.size(), file_name.size() - LIVE_PREFIX.size() - LIVE_SUFFIX.size()));
}

}  // namespace nh3::core
