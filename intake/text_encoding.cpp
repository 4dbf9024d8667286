/*
 * Turns the bytes of a JSON message into UTF-8. The encoding comes from a byte order mark or,
 * without one, from where zero bytes lie among the first four; the mark is cut off and the decoder
 * for that encoding checks and converts the rest. A decoder stops at the first fault and returns
 * no text, only an error message if the caller gave a place for it.
 */
#include "intake/text_encoding.hpp"

#include <cstdint>

#include "core/utf8.hpp"

namespace nh3::intake {

namespace {

unsigned char byte_at(std::string_view bytes, std::size_t i) { return static_cast<unsigned char>(bytes[i]); }

bool starts_with(std::string_view bytes, std::string_view prefix) {
    return bytes.size() >= prefix.size() && bytes.substr(0, prefix.size()) == prefix;
}

bool is_surrogate(std::uint32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

void set_error(std::string* error, TextEncoding enc, std::string_view what, std::size_t offset) {
    if (error == nullptr) return;
    *error = "binary message is not valid ";
    *error += encoding_name(enc);
    *error += ": ";
    *error += what;
    *error += " at byte ";
    *error += std::to_string(offset);
}

// Valid text is copied unchanged. `base` is the length of the mark cut off before, so offsets
// count from the start of the message: a bad byte at 5 after a 3-byte mark is reported at byte 8.
std::optional<std::string> from_utf8(std::string_view body, std::size_t base, std::string* error) {
    std::size_t bad = core::utf8_invalid_at(body);
    if (bad < body.size()) {
        set_error(error, TextEncoding::Utf8, "malformed sequence", base + bad);
        return std::nullopt;
    }
    return std::string(body);
}

std::optional<std::string> from_utf16(std::string_view body, bool little, std::size_t base, std::string* error) {
    TextEncoding enc = little ? TextEncoding::Utf16LE : TextEncoding::Utf16BE;
    // Checked before the loop, since unit() reads two bytes at a time: with 5 bytes, the lone one
    // at offset 4 is reported.
    if (body.size() % 2 != 0) {
        set_error(error, enc, "truncated code unit", base + body.size() - 1);
        return std::nullopt;
    }
    auto unit = [&](std::size_t i) -> std::uint32_t {
        std::uint32_t a = byte_at(body, i), b = byte_at(body, i + 1);
        return little ? (a | (b << 8)) : ((a << 8) | b);
    };
    std::string out;
    out.reserve(body.size() / 2);
    for (std::size_t i = 0; i < body.size(); i += 2) {
        std::uint32_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF) {
            // A high surrogate in the last unit gets 0 as its partner, which fails the range test
            // below, so nothing is read past the end.
            std::uint32_t v = i + 2 < body.size() ? unit(i + 2) : 0;
            if (v < 0xDC00 || v > 0xDFFF) {
                set_error(error, enc, "unpaired surrogate", base + i);
                return std::nullopt;
            }
            // Each half carries 10 bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            core::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
            // Passes over the low half, which would otherwise be met alone and refused.
            i += 2;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            set_error(error, enc, "unpaired surrogate", base + i);
            return std::nullopt;
        } else {
            core::append_utf8(out, u);
        }
    }
    return out;
}

std::optional<std::string> from_utf32(std::string_view body, bool little, std::size_t base, std::string* error) {
    TextEncoding enc = little ? TextEncoding::Utf32LE : TextEncoding::Utf32BE;
    if (body.size() % 4 != 0) {
        // Points at the start of the incomplete unit: 10 bytes give 10 - 2 = 8.
        set_error(error, enc, "truncated code unit", base + body.size() - body.size() % 4);
        return std::nullopt;
    }
    std::string out;
    out.reserve(body.size() / 4);
    for (std::size_t i = 0; i < body.size(); i += 4) {
        std::uint32_t b[4] = {byte_at(body, i), byte_at(body, i + 1), byte_at(body, i + 2), byte_at(body, i + 3)};
        std::uint32_t cp = little ? (b[0] | (b[1] << 8) | (b[2] << 16) | (b[3] << 24))
                                  : ((b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3]);
        if (cp > 0x10FFFF) {
            set_error(error, enc, "code point out of range", base + i);
            return std::nullopt;
        }
        if (is_surrogate(cp)) {
            set_error(error, enc, "surrogate code point", base + i);
            return std::nullopt;
        }
        core::append_utf8(out, cp);
    }
    return out;
}

}  // namespace

DetectedEncoding detect_json_encoding(std::string_view bytes) {
    using namespace std::string_view_literals;
    // The four-byte marks go first: FF FE 00 00 also begins with the UTF-16LE mark FF FE. The sv
    // suffix keeps the zero bytes, at which a plain literal would end.
    if (starts_with(bytes, "\x00\x00\xFE\xFF"sv)) return {TextEncoding::Utf32BE, 4};
    if (starts_with(bytes, "\xFF\xFE\x00\x00"sv)) return {TextEncoding::Utf32LE, 4};
    if (starts_with(bytes, "\xFE\xFF"sv)) return {TextEncoding::Utf16BE, 2};
    if (starts_with(bytes, "\xFF\xFE"sv)) return {TextEncoding::Utf16LE, 2};
    if (starts_with(bytes, "\xEF\xBB\xBF"sv)) return {TextEncoding::Utf8, 3};
    if (bytes.size() >= 4) {
        // 00 00 00 xx UTF-32BE, 00 xx .. .. UTF-16BE, xx 00 00 00 UTF-32LE, xx 00 .. .. UTF-16LE
        if (byte_at(bytes, 0) == 0) return {byte_at(bytes, 1) != 0 ? TextEncoding::Utf16BE : TextEncoding::Utf32BE, 0};
        // JSON text opens with an ASCII character, so the zeros after it tell the unit width: 7B
        // 00 22 00 is UTF-16LE, 7B 00 00 00 is UTF-32LE.
        if (byte_at(bytes, 1) == 0) {
            bool wide = byte_at(bytes, 2) == 0 && byte_at(bytes, 3) == 0;
            return {wide ? TextEncoding::Utf32LE : TextEncoding::Utf16LE, 0};
        }
    } else if (bytes.size() == 2) {
        // a one-character text in UTF-16
        if (byte_at(bytes, 0) == 0) return {TextEncoding::Utf16BE, 0};
        if (byte_at(bytes, 1) == 0) return {TextEncoding::Utf16LE, 0};
    }
    // Lengths 0, 1 and 3 without a mark come here untested; an empty message converts to an empty
    // string, not to a failure.
    return {TextEncoding::Utf8, 0};
}

std::string_view encoding_name(TextEncoding encoding) {
    switch (encoding) {
        case TextEncoding::Utf8: return "UTF-8";
        case TextEncoding::Utf16LE: return "UTF-16-LE";
        case TextEncoding::Utf16BE: return "UTF-16-BE";
        case TextEncoding::Utf32LE: return "UTF-32-LE";
        case TextEncoding::Utf32BE: return "UTF-32-BE";
    }
    return "?";
}

std::optional<std::string> json_bytes_to_utf8(std::string_view bytes, std::string* error) {
    DetectedEncoding d = detect_json_encoding(bytes);
    std::string_view body = bytes.substr(d.bom_size);
    switch (d.encoding) {
        case TextEncoding::Utf8: return from_utf8(body, d.bom_size, error);
        case TextEncoding::Utf16LE: return from_utf16(body, true, d.bom_size, error);
        case TextEncoding::Utf16BE: return from_utf16(body, false, d.bom_size, error);
        case TextEncoding::Utf32LE: return from_utf32(body, true, d.bom_size, error);
        case TextEncoding::Utf32BE: return from_utf32(body, false, d.bom_size, error);
    }
    // Reached only by a value outside the enumeration; `error` is then left as it was.
    return std::nullopt;
}

}  // namespace nh3::intake
