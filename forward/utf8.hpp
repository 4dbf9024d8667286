#pragma once
// Forwarding reads live files as bytes: a topic and a payload must still be valid UTF-8.
#include <cstddef>
#include <string_view>

namespace nh3::forward {

// Length (1 to 4) of the valid UTF-8 sequence that begins `s` (not empty), or 0 when none does.
inline std::size_t utf8_sequence(std::string_view s) {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    if (c < 0x80) return 1;
    std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (n == 0 || c > 0xF4 || s.size() < n) return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if ((b(i) & 0xC0) != 0x80) return 0;
    }
    if (n == 3 && c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (n == 3 && c == 0xED && b(1) >= 0xA0) return 0;  // surrogate halves
    if (n == 4 && c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (n == 4 && c == 0xF4 && b(1) >= 0x90) return 0;  // beyond U+10FFFF
    return n;
}

}  // namespace nh3::forward
