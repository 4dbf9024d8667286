#pragma once
// Binary messages carry JSON text in UTF-8, UTF-16 or UTF-32. The encoding is told by a
// byte-order mark or, without one, by where the zero bytes sit among the first four bytes
// (a JSON text begins with two ASCII characters, so its first code units show the width and
// the byte order).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nh3::intake {

enum class TextEncoding { Utf8, Utf16LE, Utf16BE, Utf32LE, Utf32BE };

struct DetectedEncoding {
    TextEncoding encoding = TextEncoding::Utf8;
    std::size_t bom_size = 0;  // bytes of byte-order mark to skip before the text
};

// Byte-order marks first (UTF-32 before UTF-16, whose little-endian mark begins the UTF-32 one),
// then the zero-byte pattern of the first four bytes (or of both bytes of a 2-byte message);
// UTF-8 otherwise.
DetectedEncoding detect_json_encoding(std::string_view bytes);

// "UTF-8", "UTF-16-LE", ...
std::string_view encoding_name(TextEncoding encoding);

// The message's text as UTF-8, its byte-order mark left out. Nothing when the bytes are not
// valid in the recognised encoding (a cut code unit, an unpaired surrogate, a code point above
// U+10FFFF, a malformed UTF-8 sequence); `error` then says what and where.
std::optional<std::string> json_bytes_to_utf8(std::string_view bytes, std::string* error = nullptr);

}  // namespace nh3::intake
