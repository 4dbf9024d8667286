#pragma once
// Topics of forwarded readings: "{prefix}/{station}/{device}/reading" and "{prefix}/{station}/status".
#include <string>
#include <string_view>

namespace nh3::forward {

// A device id as one topic level. "%", "+", "#" and "/", control characters and bytes that are
// not UTF-8 become "%" and two upper-case hex digits, so no id can open a wildcard or a new
// level, and the id can be read back unchanged ("a+b" -> "a%2Bb", "50%" -> "50%25").
std::string escape_topic_level(std::string_view id);

std::string reading_topic(std::string_view prefix, std::string_view station_id, std::string_view device_id);
std::string status_topic(std::string_view prefix, std::string_view station_id);

}  // namespace nh3::forward
