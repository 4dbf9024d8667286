#include "core/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace nh3::core {

namespace {

// The sequence at `s` (not at `end`): its length, or 0 when it is not valid; its code point in `cp`.
inline std::size_t sequence_at(const unsigned char* s, const unsigned char* end, char32_t& cp) {
    unsigned c = *s;
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    std::size_t len;
    char32_t min;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        min = 0x10000;
    } else {
        return 0;
    }
    if (static_cast<std::size_t>(end - s) < len) return 0;
    cp = c & (0x3Fu >> (len - 1));
    for (std::size_t k = 1; k < len; ++k) {
        if ((s[k] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (s[k] & 0x3Fu);
    }
    // Overlong forms, encoded surrogates and code points beyond U+10FFFF.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

std::size_t utf8_sequence(std::string_view bytes, char32_t* code_point) {
    if (bytes.empty()) return 0;
    char32_t cp;
    std::size_t len = sequence_at(bytes_of(bytes), bytes_of(bytes) + bytes.size(), cp);
    if (len != 0 && code_point) *code_point = cp;
    return len;
}

std::size_t utf8_invalid_at(std::string_view bytes) {
    const unsigned char* const begin = bytes_of(bytes);
    const unsigned char* const end = begin + bytes.size();
    const unsigned char* s = begin;
    while (s < end) {
        // ASCII runs, eight bytes at a time.
        while (end - s >= 8) {
            std::uint64_t w;
            std::memcpy(&w, s, 8);
            if (w & 0x8080808080808080ull) break;
            s += 8;
        }
        if (s == end) break;
        if (*s < 0x80) {
            ++s;
            continue;
        }
        char32_t cp;
        std::size_t len = sequence_at(s, end, cp);
        if (len == 0) return static_cast<std::size_t>(s - begin);
        s += len;
    }
    return bytes.size();
}

std::string utf8_drop_invalid(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t len = utf8_sequence(bytes.substr(i), nullptr);
        if (len == 0) {
            // Drop the bad byte. Continuation bytes of a broken sequence are dropped one by one
            // next, which keeps the same characters as dropping the whole broken part at once.
            ++i;
            continue;
        }
        out.append(bytes, i, len);
        i += len;
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace nh3::core
