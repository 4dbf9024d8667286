#include "intake/shown_text.hpp"

#include <utf8proc.h>

#include "core/utf8.hpp"

namespace nh3::intake {

namespace {

constexpr char HEX[] = "0123456789abcdef";

void append_hex(std::string& out, char32_t value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += HEX[(value >> shift) & 0xF];
}

// Single quotes unless only single quotes would need a backslash.
char enclosing_quote(std::string_view shown) {
    bool single = shown.find('\'') != std::string_view::npos;
    bool dbl = shown.find('"') != std::string_view::npos;
    return single && !dbl ? '"' : '\'';
}

// Printable as a log shows it: not a control, format, surrogate, private-use or unassigned
// character, and no separator but the blank.
bool printable(char32_t cp) {
    if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
        case UTF8PROC_CATEGORY_CC:
        case UTF8PROC_CATEGORY_CF:
        case UTF8PROC_CATEGORY_CS:
        case UTF8PROC_CATEGORY_CO:
        case UTF8PROC_CATEGORY_CN:
        case UTF8PROC_CATEGORY_ZL:
        case UTF8PROC_CATEGORY_ZP:
        case UTF8PROC_CATEGORY_ZS: return false;
        default: return true;
    }
}

void append_escaped_code_point(std::string& out, char32_t cp) {
    if (cp <= 0xFF) {
        out += "\\x";
        append_hex(out, cp, 2);
    } else if (cp <= 0xFFFF) {
        out += "\\u";
        append_hex(out, cp, 4);
    } else {
        out += "\\U";
        append_hex(out, cp, 8);
    }
}

}  // namespace

std::string bytes_literal(std::string_view bytes, std::size_t max_bytes) {
    std::string_view shown = bytes.substr(0, max_bytes);
    const char quote = enclosing_quote(shown);
    std::string out;
    out.reserve(shown.size() + 3);
    out += 'b';
    out += quote;
    for (char ch : shown) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c == '\\' || c == static_cast<unsigned char>(quote)) {
            out += '\\';
            out += ch;
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c >= 0x20 && c < 0x7F) {
            out += ch;
        } else {
            out += "\\x";
            append_hex(out, c, 2);
        }
    }
    out += quote;
    return out;
}

std::string quoted_text(std::string_view utf8, std::size_t max_code_points) {
    // Cut after the wanted number of characters; a byte that is not valid UTF-8 counts as one.
    std::size_t end = 0;
    for (std::size_t n = 0; n < max_code_points && end < utf8.size(); ++n) {
        std::size_t len = core::utf8_sequence(utf8.substr(end), nullptr);
        end += len ? len : 1;
    }
    std::string_view shown = utf8.substr(0, end);
    const char quote = enclosing_quote(shown);
    std::string out;
    out.reserve(shown.size() + 2);
    out += quote;
    std::size_t i = 0;
    while (i < shown.size()) {
        char32_t cp;
        std::size_t len = core::utf8_sequence(shown.substr(i), &cp);
        if (len == 0) {
            // A stray byte is shown as the surrogate that stands for it in escaped form, so it
            // cannot be mistaken for the character of the same number.
            out += "\\udc";
            append_hex(out, static_cast<unsigned char>(shown[i]), 2);
            ++i;
            continue;
        }
        if (cp == '\\' || cp == static_cast<char32_t>(quote)) {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (printable(cp)) {
            out.append(shown, i, len);
        } else {
            append_escaped_code_point(out, cp);
        }
        i += len;
    }
    out += quote;
    return out;
}

}  // namespace nh3::intake
