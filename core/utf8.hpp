#pragma once
// UTF-8 as the station takes it: strict (no overlong forms, no encoded surrogates, nothing above
// U+10FFFF), whether it comes from a board, a live file or a topic to forward.
#include <cstddef>
#include <string>
#include <string_view>

namespace nh3::core {

// Length of the valid UTF-8 sequence that begins `bytes` (1 to 4), with its code point when
// asked; 0 when the first bytes are not one (overlong, an encoded surrogate, beyond U+10FFFF,
// cut short) or `bytes` is empty.
std::size_t utf8_sequence(std::string_view bytes, char32_t* code_point = nullptr);

// Where the first sequence that is not valid UTF-8 begins, or bytes.size() when every byte is
// valid. ASCII runs are passed eight bytes at a time: live files are read through this.
std::size_t utf8_invalid_at(std::string_view bytes);

inline bool valid_utf8(std::string_view bytes) { return utf8_invalid_at(bytes) == bytes.size(); }

// UTF-8 with every byte that is not part of a valid sequence dropped.
std::string utf8_drop_invalid(std::string_view bytes);

// Appends the UTF-8 form of a code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

}  // namespace nh3::core
