#pragma once
// Runs a small python3 script over a list of byte strings and returns its answer lines, so a
// test can hold our text forms against Python's own. The inputs go through a temporary file,
// one hex-encoded input per line; the script gets the file's path as its first argument.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/station.hpp"

namespace nh3::testsupport {

inline bool python3_available() { return std::system("python3 -c pass >/dev/null 2>&1") == 0; }

inline std::string to_hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);  // a byte, 0 to 255
        out += digits[c >> 4];
        out += digits[c & 0xF];
    }
    return out;
}

inline std::string from_hex(std::string_view hex) {
    auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(nibble(hex[i]) * 16 + nibble(hex[i + 1]));
    }
    return out;
}

// The script's standard output split into lines, or nothing when it could not be run or did not
// end with status 0.
inline std::optional<std::vector<std::string>> run_python(std::string_view script,
                                                          const std::vector<std::string>& inputs) {
    TempDir dir;
    write_file(dir.path() / "oracle.py", script);
    std::string listing;
    for (const auto& input : inputs) listing += to_hex(input) + "\n";
    write_file(dir.path() / "inputs.txt", listing);
    std::string command =
        "python3 '" + (dir.path() / "oracle.py").string() + "' '" + (dir.path() / "inputs.txt").string() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string output;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
    if (pclose(pipe) != 0) return std::nullopt;
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        lines.push_back(output.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace nh3::testsupport
