#pragma once
// The token that opens the dashboard to other hosts than this one. Made at the first start and
// kept in the data folder, readable by the station's user only; the start prints it as a link.
#include <filesystem>
#include <string>
#include <string_view>

namespace nh3::core {

inline constexpr std::string_view ACCESS_TOKEN_FILE = ".access_token";

// Reads the token kept in the folder, or makes a new one (32 random bytes as 64 hexadecimal
// digits) and keeps it there with mode 0600. Throws std::runtime_error when neither works.
std::string load_access_token(const std::filesystem::path& data_dir);

// Whether two texts are equal, in a time that does not depend on where they differ.
bool same_secret(std::string_view a, std::string_view b);

// The name to put in the link for other hosts: this machine's first IPv4 address that is not a
// loopback address, or its name when it has none.
std::string network_host();

}  // namespace nh3::core
