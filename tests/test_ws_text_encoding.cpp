// How binary messages are read as text: the encoding from a byte-order mark or from the zero
// bytes at the start, and the refusal of bytes that are not valid in that encoding.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "intake/text_encoding.hpp"

using namespace nh3;

namespace {

using intake::TextEncoding;
using namespace std::string_literals;

// Byte strings of the compiler's own UTF-16 and UTF-32 literals, in either byte order.
std::string bytes_of(std::u16string_view text, bool little) {
    std::string out;
    // The loop runs over code units, not characters, so a surrogate pair keeps its high unit first
    // in both byte orders; only the two bytes inside a unit change places.
    for (char16_t u : text) {
        // For U+20AC, lo is AC and hi is 20, giving AC 20 in little-endian and 20 AC in
        // big-endian.
        char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
        out += little ? lo : hi;
        out += little ? hi : lo;
    }
    return out;
}

// The literal's prefix picks the overload: u"" gives two bytes per unit, U"" gives four.
std::string bytes_of(std::u32string_view text, bool little) {
    std::string out;
    for (char32_t u : text) {
        // b holds the big-endian order, so little-endian is the same array read backwards: U+1F600
        // is 00 01 F6 00 here and 00 F6 01 00 when reversed.
        char b[4] = {static_cast<char>(u >> 24), static_cast<char>((u >> 16) & 0xFF),
                     static_cast<char>((u >> 8) & 0xFF), static_cast<char>(u & 0xFF)};
        if (little)
            out.append({b[3], b[2], b[1], b[0]});
        else
            out.append(b, 4);
    }
    return out;
}

// A u8 literal has elements of type char8_t, which std::string does not accept directly, so they
// are copied one by one.
std::string utf8_of(std::u8string_view text) { return std::string(text.begin(), text.end()); }

const std::string BOM8 = "\xEF\xBB\xBF";
const std::string BOM16LE = "\xFF\xFE";
const std::string BOM16BE = "\xFE\xFF";
// The s suffix keeps the zero bytes. A plain literal would end at the first one, leaving this mark
// equal to BOM16LE and BOM32BE empty.
const std::string BOM32LE = "\xFF\xFE\x00\x00"s;
const std::string BOM32BE = "\x00\x00\xFE\xFF"s;

TEST(WsTextEncoding, DetectsFromByteOrderMarkOrZeroBytes) {
    struct Case {
        std::string name;
        std::string bytes;
        TextEncoding encoding;
        // Length of the mark in bytes; 0 when the encoding comes from zero bytes or is the UTF-8
        // default.
        std::size_t bom;
    };
    // BOM32LE begins with the two bytes of BOM16LE, so the longer mark has to be tried first;
    // otherwise its row would yield UTF-16-LE with a size of 2. Rows without a mark depend on
    // ASCII characters at the start: "{}" is 00 7B 00 7D in UTF-16-BE, which matches 00 xx 00 xx.
    const Case cases[] = {
        {"plain ASCII", "{\"a\":1}", TextEncoding::Utf8, 0},
        {"UTF-8 mark", BOM8 + "{}", TextEncoding::Utf8, 3},
        {"UTF-16-LE mark", BOM16LE + bytes_of(u"{}", true), TextEncoding::Utf16LE, 2},
        {"UTF-16-BE mark", BOM16BE + bytes_of(u"{}", false), TextEncoding::Utf16BE, 2},
        {"UTF-32-LE mark wins over UTF-16-LE mark", BOM32LE + bytes_of(U"{}", true), TextEncoding::Utf32LE, 4},
        {"UTF-32-BE mark", BOM32BE + bytes_of(U"{}", false), TextEncoding::Utf32BE, 4},
        // The zero-byte patterns of the first four bytes.
        {"00 00 00 xx", bytes_of(U"{}", false), TextEncoding::Utf32BE, 0},
        {"00 xx 00 xx", bytes_of(u"{}", false), TextEncoding::Utf16BE, 0},
        {"xx 00 00 00", bytes_of(U"{}", true), TextEncoding::Utf32LE, 0},
        {"xx 00 xx 00", bytes_of(u"{}", true), TextEncoding::Utf16LE, 0},
        {"xx 00 00 xx (a NUL second character)", "{\x00\x00}"s, TextEncoding::Utf16LE, 0},
        {"blank first in UTF-16-LE", bytes_of(u" {}", true), TextEncoding::Utf16LE, 0},
        // Two bytes: one UTF-16 code unit.
        {"two bytes, 00 xx", bytes_of(u"1", false), TextEncoding::Utf16BE, 0},
        {"two bytes, xx 00", bytes_of(u"1", true), TextEncoding::Utf16LE, 0},
        {"two bytes without zero", "12", TextEncoding::Utf8, 0},
        // Too short for a pattern.
        {"empty", "", TextEncoding::Utf8, 0},
        {"one zero byte", "\x00"s, TextEncoding::Utf8, 0},
        {"three bytes with zeros", "1\x00\x00"s, TextEncoding::Utf8, 0},
        {"non-ASCII UTF-8 start", utf8_of(u8"\u00e9t\u00e9"), TextEncoding::Utf8, 0},
    };
    for (const auto& c : cases) {
        auto d = intake::detect_json_encoding(c.bytes);
        // Comparing names makes a failed row print readable encodings.
        EXPECT_EQ(intake::encoding_name(d.encoding), intake::encoding_name(c.encoding)) << c.name;
        EXPECT_EQ(d.bom_size, c.bom) << c.name;
    }
}

TEST(WsTextEncoding, TranscodesEveryEncodingToUtf8WithoutTheMark) {
    // BMP, a character above it (a surrogate pair in UTF-16) and plain ASCII.
    const std::string expected = utf8_of(u8"{\"t\":\"\u00e9\u20ac\U0001F600\"}");
    // The same text takes 24 bytes in UTF-16, where U+1F600 becomes the pair D83D DE00, 44 bytes
    // in UTF-32 and 17 in UTF-8.
    const std::u16string t16 = u"{\"t\":\"\u00e9\u20ac\U0001F600\"}";
    const std::u32string t32 = U"{\"t\":\"\u00e9\u20ac\U0001F600\"}";
    struct Case {
        std::string name;
        std::string bytes;
    };
    const Case cases[] = {
        {"UTF-8", expected},
        {"UTF-8 with mark", BOM8 + expected},
        {"UTF-16-LE", bytes_of(t16, true)},
        {"UTF-16-LE with mark", BOM16LE + bytes_of(t16, true)},
        {"UTF-16-BE", bytes_of(t16, false)},
        {"UTF-16-BE with mark", BOM16BE + bytes_of(t16, false)},
        {"UTF-32-LE", bytes_of(t32, true)},
        {"UTF-32-LE with mark", BOM32LE + bytes_of(t32, true)},
        {"UTF-32-BE", bytes_of(t32, false)},
        {"UTF-32-BE with mark", BOM32BE + bytes_of(t32, false)},
    };
    for (const auto& c : cases) {
        std::string error;
        auto text = intake::json_bytes_to_utf8(c.bytes, &error);
        // ASSERT rather than EXPECT, because the next check dereferences text; a failure here ends
        // the test and skips the remaining rows.
        ASSERT_TRUE(text.has_value()) << c.name << ": " << error;
        EXPECT_EQ(*text, expected) << c.name;
    }
    // Only the first mark is taken off: a second one stays in the text.
    EXPECT_EQ(intake::json_bytes_to_utf8(BOM8 + BOM8 + "{}"), BOM8 + "{}");
}

TEST(WsTextEncoding, RefusesBytesNotValidInTheirEncoding) {
    struct Case {
        std::string name;
        std::string bytes;
        // The place is the zero-based offset of the first byte of the bad sequence, counted from
        // the start of the message with the mark included: a stray byte right after the UTF-8 mark
        // is at byte 3.
        std::string error;  // what the error says, with its place
    };
    // The bad bytes follow a mark or a valid start, so that detection settles on the intended
    // encoding first. The lone low surrogate needs its mark: DC 00 00 7B alone has the pattern xx
    // 00 00 xx and would be read as UTF-16-LE.
    const Case cases[] = {
        {"UTF-8 stray byte", "{\"a\":\"\xff\"}", "not valid UTF-8: malformed sequence at byte 6"},
        {"UTF-8 overlong slash", "{\xc0\xaf}", "not valid UTF-8: malformed sequence at byte 1"},
        {"UTF-8 encoded surrogate", "{\xed\xa0\x80}", "not valid UTF-8: malformed sequence at byte 1"},
        {"UTF-8 above U+10FFFF", "{\xf4\x90\x80\x80}", "not valid UTF-8: malformed sequence at byte 1"},
        {"UTF-8 cut at the end", "{}\xe2\x82", "not valid UTF-8: malformed sequence at byte 2"},
        {"UTF-8 mark then stray byte", BOM8 + "\x80", "not valid UTF-8: malformed sequence at byte 3"},
        {"UTF-16-LE odd length", bytes_of(u"{}", true) + "x", "not valid UTF-16-LE: truncated code unit at byte 4"},
        {"UTF-16-LE lone high surrogate at the end", bytes_of(u"{}", true) + "\x00\xd8"s,
         "not valid UTF-16-LE: unpaired surrogate at byte 4"},
        {"UTF-16-BE lone low surrogate", BOM16BE + "\xdc\x00\x00{"s,
         "not valid UTF-16-BE: unpaired surrogate at byte 2"},
        {"UTF-16-BE high surrogate before a letter", bytes_of(u"{}", false) + "\xd8\x00\x00x"s,
         "not valid UTF-16-BE: unpaired surrogate at byte 4"},
        {"UTF-32-LE cut", bytes_of(U"{}", true) + "x\x00"s, "not valid UTF-32-LE: truncated code unit at byte 8"},
        {"UTF-32-BE above U+10FFFF", bytes_of(U"{", false) + "\x00\x11\x00\x00"s,
         "not valid UTF-32-BE: code point out of range at byte 4"},
        {"UTF-32-LE surrogate", bytes_of(U"{", true) + "\x00\xd8\x00\x00"s,
         "not valid UTF-32-LE: surrogate code point at byte 4"},
    };
    for (const auto& c : cases) {
        // Declared inside the loop so that a message left by an earlier row cannot satisfy the
        // check below.
        std::string error;
        auto text = intake::json_bytes_to_utf8(c.bytes, &error);
        EXPECT_FALSE(text.has_value()) << c.name;
        // A substring search, so the message may carry other text around the expected part.
        EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    }
}

}  // namespace
