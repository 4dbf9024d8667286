// How bad input is shown in log lines: the bytes-literal and quoted-text forms.
#include <gtest/gtest.h>
#include <utf8proc.h>

#include <random>
#include <string>
#include <vector>

#include "core/utf8.hpp"
#include "intake/shown_text.hpp"
#include "tests/support/python_oracle.hpp"

using namespace nh3;

namespace {

using intake::bytes_literal;
using intake::quoted_text;

std::string utf8(char32_t cp) {
    std::string out;
    core::append_utf8(out, cp);
    return out;
}

struct Case {
    std::string in, shown;
};

TEST(BytesLiteral, ShowsBytesAsPythonWould) {
    const std::vector<Case> cases = {
        {"", "b''"},
        {"{\"a\":1", "b'{\"a\":1'"},
        {"it's", "b\"it's\""},
        {"it's \"both\"", "b'it\\'s \"both\"'"},
        {"back\\slash", "b'back\\\\slash'"},
        {"\t\n\r", "b'\\t\\n\\r'"},
        {std::string("\0\x01\x0b\x0c\x1f\x7f\x80\xff", 8), "b'\\x00\\x01\\x0b\\x0c\\x1f\\x7f\\x80\\xff'"},
        {"\xC3\xA9t\xC3\xA9", "b'\\xc3\\xa9t\\xc3\\xa9'"},
        {" ~", "b' ~'"},
        // only the first 80 bytes are shown, and only they choose the quote
        {std::string(200, 'x'), "b'" + std::string(80, 'x') + "'"},
        {std::string(80, 'x') + "'", "b'" + std::string(80, 'x') + "'"},
        {std::string(79, 'x') + "'", "b\"" + std::string(79, 'x') + "'\""},
        {std::string(79, 'x') + "\xff", "b'" + std::string(79, 'x') + "\\xff'"},
    };
    for (const auto& c : cases) EXPECT_EQ(bytes_literal(c.in), c.shown) << testsupport::to_hex(c.in);
    EXPECT_EQ(bytes_literal("abcdef", 3), "b'abc'");
    EXPECT_EQ(bytes_literal("abc", 0), "b''");
}

TEST(QuotedText, ShowsTextAsPythonWould) {
    const std::vector<Case> cases = {
        {"", "''"},
        {"plain {x}", "'plain {x}'"},
        {"it's", "\"it's\""},
        {"say \"hi\"", "'say \"hi\"'"},
        {"it's \"both\"", "'it\\'s \"both\"'"},
        {"a\\b", "'a\\\\b'"},
        {"\t\n\r", "'\\t\\n\\r'"},
        {std::string("\0\x1b\x7f", 3), "'\\x00\\x1b\\x7f'"},
        {utf8(0x85), "'\\x85'"},           // C1 control
        {utf8(0xA0), "'\\xa0'"},           // no-break space is a separator
        {utf8(0xAD), "'\\xad'"},           // soft hyphen is a format character
        {utf8(0xE9), "'\xC3\xA9'"},        // é shown as itself
        {utf8(0x301), "'\xCC\x81'"},       // combining mark is printable
        {utf8(0x378), "'\\u0378'"},        // unassigned
        {utf8(0x200B), "'\\u200b'"},       // zero width space (format)
        {utf8(0x2028), "'\\u2028'"},       // line separator
        {utf8(0x2029), "'\\u2029'"},       // paragraph separator
        {utf8(0x3000), "'\\u3000'"},       // ideographic space
        {utf8(0xE000), "'\\ue000'"},       // private use
        {utf8(0xFEFF), "'\\ufeff'"},       // byte-order mark is a format character
        {utf8(0xFFFD), "'\xEF\xBF\xBD'"},  // replacement character is printable
        {utf8(0xFFFF), "'\\uffff'"},       // noncharacter
        {utf8(0x4E2D), "'\xE4\xB8\xAD'"},
        {utf8(0x1F600), "'\xF0\x9F\x98\x80'"},
        {utf8(0xE0001), "'\\U000e0001'"},  // language tag (format)
        {utf8(0xF0000), "'\\U000f0000'"},  // private use, plane 15
        {utf8(0x10FFFF), "'\\U0010ffff'"},
        // bytes that are not UTF-8 stand for themselves as escaped surrogates
        {"a\xff"
         "b",
         "'a\\udcffb'"},
        {"\xED\xA0\x80", "'\\udced\\udca0\\udc80'"},
    };
    for (const auto& c : cases) EXPECT_EQ(quoted_text(c.in), c.shown) << testsupport::to_hex(c.in);
}

TEST(QuotedText, CutsAfterCodePointsNotBytes) {
    std::string e_acute = utf8(0xE9);
    std::string hundred;
    for (int i = 0; i < 100; ++i) hundred += e_acute;
    std::string eighty;
    for (int i = 0; i < 80; ++i) eighty += e_acute;
    EXPECT_EQ(quoted_text(hundred), "'" + eighty + "'");
    EXPECT_EQ(quoted_text(std::string(80, 'x') + "'"), "'" + std::string(80, 'x') + "'");
    EXPECT_EQ(quoted_text("abcdef", 2), "'ab'");
    EXPECT_EQ(quoted_text(utf8(0x1F600) + "abc", 1), "'" + utf8(0x1F600) + "'");
    const std::string long_text(5000, 'y');
    EXPECT_EQ(quoted_text(long_text, std::string::npos), "'" + long_text + "'");
}

// ---- Held against Python's repr -------------------------------------------------------------

constexpr const char* BYTES_ORACLE = R"PY(
import sys
for line in open(sys.argv[1]):
    b = bytes.fromhex(line.strip())
    print(repr(b[:80]).encode('ascii').hex())
)PY";

constexpr const char* TEXT_ORACLE = R"PY(
import sys
for line in open(sys.argv[1]):
    s = bytes.fromhex(line.strip()).decode('utf-8')
    print(repr(s[:80]).encode('utf-8').hex())
)PY";

TEST(ShownFormsAgainstPython, BytesLiteralMatchesRepr) {
    if (!testsupport::python3_available()) GTEST_SKIP() << "python3 is not installed";
    std::vector<std::string> corpus = {
        "",
        "'",
        "\"",
        "'\"",
        "\\",
        "\\'",
        "b'x'",
        "{\"deviceId\": \"A\"}",
        "it's",
        "\x7f\x80",
        std::string("\0", 1),
        std::string(81, '\''),
        std::string(79, 'a') + "'\"",
    };
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    for (std::size_t i = 0; i < all.size(); i += 64) corpus.push_back(all.substr(i, 64));
    std::mt19937 rng(20240601);
    const std::string pool = "'\"\\\t\n\r ab{}:,\x01\x7f\x80\xc3\xa9\xff";
    for (int n = 0; n < 300; ++n) {
        std::string s;
        std::size_t len = rng() % 120;
        for (std::size_t i = 0; i < len; ++i) {
            s += rng() % 2 ? pool[rng() % pool.size()] : static_cast<char>(rng() % 256);
        }
        corpus.push_back(s);
    }
    auto answers = testsupport::run_python(BYTES_ORACLE, corpus);
    ASSERT_TRUE(answers.has_value());
    ASSERT_EQ(answers->size(), corpus.size());
    for (std::size_t i = 0; i < corpus.size(); ++i) {
        EXPECT_EQ(bytes_literal(corpus[i]), testsupport::from_hex((*answers)[i])) << testsupport::to_hex(corpus[i]);
    }
}

TEST(ShownFormsAgainstPython, QuotedTextMatchesRepr) {
    if (!testsupport::python3_available()) GTEST_SKIP() << "python3 is not installed";
    // Characters of every kind the rule tells apart, assigned (or unassigned) alike in Unicode
    // 14 and 15, so the two character databases agree on each.
    const std::vector<char32_t> pool = {
        'a',     'Z',     '0',     ' ',     '\'',    '"',     '\\',     '\t',     '\n',     '\r',    0x00,
        0x07,    0x1B,    0x7F,    0x80,    0x85,    0x9F,    0xA0,     0xA9,     0xAD,     0xE9,    0xFF,
        0x100,   0x301,   0x378,   0x3A9,   0x5FF,   0x600,   0x61C,    0x1680,   0x180E,   0x2000,  0x200B,
        0x200D,  0x200E,  0x2028,  0x2029,  0x202F,  0x205F,  0x2060,   0x2066,   0x3000,   0x4E2D,  0xD7FF,
        0xE000,  0xF8FF,  0xFEFF,  0xFFF9,  0xFFFD,  0xFFFE,  0xFFFF,   0x10000,  0x1D11E,  0x1F600, 0x1F9FF,
        0x2FFFF, 0xE0001, 0xE007F, 0xE0080, 0xF0000, 0xFFFFD, 0x100000, 0x10FFFD, 0x10FFFF,
    };
    std::vector<std::string> corpus = {"", "it's", "say \"hi\"", "both ' and \""};
    for (char32_t cp : pool) corpus.push_back("<" + utf8(cp) + ">");
    std::mt19937 rng(424242);
    for (int n = 0; n < 300; ++n) {
        std::string s;
        std::size_t len = rng() % 110;
        for (std::size_t i = 0; i < len; ++i) s += utf8(pool[rng() % pool.size()]);
        corpus.push_back(s);
    }
    auto answers = testsupport::run_python(TEXT_ORACLE, corpus);
    ASSERT_TRUE(answers.has_value());
    ASSERT_EQ(answers->size(), corpus.size());
    for (std::size_t i = 0; i < corpus.size(); ++i) {
        EXPECT_EQ(quoted_text(corpus[i]), testsupport::from_hex((*answers)[i])) << testsupport::to_hex(corpus[i]);
    }
}

// One character at a time over the whole code space (surrogates aside). Python's character
// database may be older than ours: a character it does not know yet is shown escaped there and
// plain here; that is the only difference allowed, and only when the versions differ.
constexpr const char* CODE_SPACE_ORACLE = R"PY(
import sys, unicodedata
print(unicodedata.unidata_version)
for line in open(sys.argv[1]):
    s = bytes.fromhex(line.strip()).decode('utf-8')
    print(unicodedata.category(s[0]), repr(s).encode('utf-8').hex())
)PY";

TEST(ShownFormsAgainstPython, EveryPlaneOfTheCodeSpace) {
    if (!testsupport::python3_available()) GTEST_SKIP() << "python3 is not installed";
    std::vector<std::string> corpus;
    for (char32_t cp = 0; cp < 0x110000; cp += 37) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        corpus.push_back(utf8(cp));
    }
    auto answers = testsupport::run_python(CODE_SPACE_ORACLE, corpus);
    ASSERT_TRUE(answers.has_value());
    ASSERT_EQ(answers->size(), corpus.size() + 1);
    const std::string python_version = (*answers)[0];
    const std::string our_version = utf8proc_unicode_version();
    int newer = 0;
    for (std::size_t i = 0; i < corpus.size(); ++i) {
        const std::string& answer = (*answers)[i + 1];
        const std::string category = answer.substr(0, 2);
        const std::string python = testsupport::from_hex(answer.substr(3));
        const std::string ours = quoted_text(corpus[i]);
        if (ours == python) continue;
        const bool known_only_to_us =
            category == "Cn" && python_version != our_version && ours == "'" + corpus[i] + "'";
        EXPECT_TRUE(known_only_to_us) << testsupport::to_hex(corpus[i]) << ": ours " << ours << ", Python " << python;
        ++newer;
    }
    // Only a sliver of the code space can have been added between two versions.
    EXPECT_LT(newer, 500) << "Python " << python_version << ", utf8proc " << our_version;
}

}  // namespace
