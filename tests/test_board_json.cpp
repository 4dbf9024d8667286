// The boards' JSON dialect and the field text of decoded values.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/utf8.hpp"
#include "intake/board_json.hpp"
#include "tests/support/python_oracle.hpp"

using namespace nh3;

namespace {

using intake::decode_board_json;
using intake::field_text;
using intake::JsonValue;
using Kind = intake::JsonValue::Kind;

// One row of the table of accepted texts. Both the kind and the written form are given, because
// the same characters can come from a number or from a string.
struct ValidCase {
    std::string text;
    Kind kind;
    std::string field;  // field_text of the decoded value
};

// Each row: the text a board might send, what it decodes to, and how it is written.
const std::vector<ValidCase> VALID = {
    // integers stay exact at any size; -0 is 0
    {"0", Kind::Integer, "0"},
    {"-0", Kind::Integer, "0"},
    {"21", Kind::Integer, "21"},
    {"-42", Kind::Integer, "-42"},
    {"123456789012345678901234567890", Kind::Integer, "123456789012345678901234567890"},
    {"-98765432109876543210987654321", Kind::Integer, "-98765432109876543210987654321"},
    {"9007199254740993", Kind::Integer, "9007199254740993"},
    // a fraction or an exponent makes a double, written shortest round-trip
    {"21.0", Kind::Real, "21.0"},
    {"21.5", Kind::Real, "21.5"},
    {"-0.0", Kind::Real, "-0.0"},
    {"0.0", Kind::Real, "0.0"},
    {"1E2", Kind::Real, "100.0"},
    {"1e5", Kind::Real, "100000.0"},
    {"0.0001", Kind::Real, "0.0001"},
    {"0.000015", Kind::Real, "1.5e-05"},
    {"1e16", Kind::Real, "1e+16"},
    {"9999999999999998.0", Kind::Real, "9999999999999998.0"},
    {"1.7976931348623157e308", Kind::Real, "1.7976931348623157e+308"},
    {"5e-324", Kind::Real, "5e-324"},
    {"2.2250738585072014e-308", Kind::Real, "2.2250738585072014e-308"},
    {"0.1", Kind::Real, "0.1"},
    {"1e400", Kind::Real, "inf"},
    {"-1e400", Kind::Real, "-inf"},
    {"1e-400", Kind::Real, "0.0"},
    {"-1e-400", Kind::Real, "-0.0"},
    {"0.00000000000000000000000000000000001e-400", Kind::Real, "0.0"},
    {"123456789e99999999999999999999", Kind::Real, "inf"},
    {"0e99999", Kind::Real, "0.0"},
    {"NaN", Kind::Real, "nan"},
    {"Infinity", Kind::Real, "inf"},
    {"-Infinity", Kind::Real, "-inf"},
    // words
    {"true", Kind::Bool, "True"},
    {"false", Kind::Bool, "False"},
    {"null", Kind::Null, "None"},
    // strings are written as they are
    {R"("abc")", Kind::String, "abc"},
    {R"("")", Kind::String, ""},
    {R"("a,b")", Kind::String, "a,b"},
    {R"("q\"\\\/\b\f\n\r\t")", Kind::String, "q\"\\/\b\f\n\r\t"},
    {R"("\u00e9\u20AC")", Kind::String, "\xC3\xA9\xE2\x82\xAC"},
    {"\"\xC3\xA9 raw\"", Kind::String, "\xC3\xA9 raw"},
    {R"("\u0000")", Kind::String, std::string(1, '\0')},
    {"\"\x7F\"", Kind::String, "\x7F"},
    {R"("\ud83d\ude00")", Kind::String, "\xF0\x9F\x98\x80"},
    // a surrogate escape without its partner is not text: it becomes U+FFFD and the reading stays
    {R"("\ud800")", Kind::String, "\xEF\xBF\xBD"},
    {R"("\udc00x")", Kind::String, "\xEF\xBF\xBDx"},
    {R"("\ud800\u0041")", Kind::String,
     "\xEF\xBF\xBD"
     "A"},
    {R"("\ud800\ud800\udc00")", Kind::String, "\xEF\xBF\xBD\xF0\x90\x80\x80"},
    {R"("\ude00\ud83d")", Kind::String, "\xEF\xBF\xBD\xEF\xBF\xBD"},
    // blanks around the value
    {" \t\r\n1 \n\r\t", Kind::Integer, "1"},
    // arrays and objects: members as Python shows them
    {"[]", Kind::Array, "[]"},
    {"{}", Kind::Object, "{}"},
    {R"([1, "a", null, true, false, 2.5, -0.0, NaN])", Kind::Array, "[1, 'a', None, True, False, 2.5, -0.0, nan]"},
    {R"({"k": "it's"})", Kind::Object, "{'k': \"it's\"}"},
    {R"(["it's \"q\""])", Kind::Array, R"(['it\'s "q"'])"},
    {R"(["a\nb\\c\u0001\u200b\u00a0"])", Kind::Array, R"(['a\nb\\c\x01\u200b\xa0'])"},
    {R"({"a": [1, {"b": []}], "c": {}})", Kind::Object, "{'a': [1, {'b': []}], 'c': {}}"},
    {R"({"x\ty": 1e400})", Kind::Object, "{'x\\ty': inf}"},
    {R"([["\u00e9"]])", Kind::Array, "[['\xC3\xA9']]"},
    // the later of two equal keys wins and keeps the first key's place
    {R"({"a":1,"b":2,"a":3})", Kind::Object, "{'a': 3, 'b': 2}"},
    {R"({"a":{"x":1},"a":[2]})", Kind::Object, "{'a': [2]}"},
};

// Texts that are bad JSON, each for a different reason.
const std::vector<std::string> INVALID = {
    "",
    " \n ",
    "01",
    "-01",
    "1.",
    ".5",
    "+1",
    "-",
    "1e",
    "1e+",
    "1.e5",
    "0x10",
    "'single'",
    "[1,]",
    "[,1]",
    "[1 2]",
    R"({"a":1,})",
    "{a:1}",
    R"({"a" 1})",
    R"({"a":})",
    R"({1:2})",
    "nan",
    "-NaN",
    "+Infinity",
    "Inf",
    "infinity",
    "tru",
    "nul",
    "True",
    "None",
    "[",
    "]",
    "{",
    R"("abc)",
    R"("abc\")",
    "\"a\tb\"",
    "\"a\nb\"",
    std::string("\"a\0b\"", 5),
    "\"\x1F\"",
    R"("\x41")",
    R"("\u12")",
    R"("\u12G4")",
    R"("\ud800\u12G4")",
    R"("\U0041")",
    "\xEF\xBB\xBF{}",
    "\xEF\xBB\xBF"
    "1",
    "{} x",
    "{}{}",
    "1 2",
    R"({"a":1}})",
    "\"\xFF\"",
    "\"\xC0\xAF\"",
    "\"\xED\xA0\x80\"",
    "\xC2\xA0"
    "1",
    "\x0B"
    "1",
};

// Runs the table through decode_board_json and then field_text, the two steps that turn a board's
// text into a field. A failure names the input text, as the rows have no other label.
TEST(BoardJsonDecode, ValidTextsGiveTheirValueAndFieldText) {
    for (const auto& c : VALID) {
        std::string error;
        auto value = decode_board_json(c.text, &error);
        // Stops the test here on a refusal, since the lines below dereference the value.
        ASSERT_TRUE(value.has_value()) << c.text << ": " << error;
        EXPECT_EQ(value->kind, c.kind) << c.text;
        EXPECT_EQ(field_text(*value), c.field) << c.text;
    }
}

// Checks that each text is refused and that the reason carries a position. The exact wording is
// pinned by the next test, on fewer texts.
TEST(BoardJsonDecode, BadTextsAreRefusedWithAReason) {
    for (const auto& text : INVALID) {
        std::string error;
        EXPECT_FALSE(decode_board_json(text, &error).has_value()) << "accepted: " << text;
        EXPECT_NE(error.find(" at char "), std::string::npos) << text << ": " << error;
    }
}

// Pins the whole message, so the wording and the position are both part of what callers can rely
// on.
TEST(BoardJsonDecode, ErrorsNameWhatAndWhereInCharacters) {
    struct Case {
        std::string text, error;
    };
    // Positions count characters from 0. In the row with é the opening quote is 0, é is 1, the
    // closing quote 2, the blank 3 and x is 4; counting bytes would give 5. An unterminated string
    // is reported where it opens, a bad escape at its backslash, and a missing delimiter at the
    // next character that is not blank.
    const std::vector<Case> cases = {
        {"", "Expecting value at char 0"},
        {"  x", "Expecting value at char 2"},
        {"{} x", "Extra data at char 3"},
        {"\"\xC3\xA9\" x", "Extra data at char 4"},  // é is one character, two bytes
        {"[1 2]", "Expecting ',' delimiter at char 3"},
        {R"({"a" 1})", "Expecting ':' delimiter at char 5"},
        {R"({"a":1,})", "Expecting property name enclosed in double quotes at char 7"},
        {R"(["abc)", "Unterminated string starting at char 1"},
        {"\"a\tb\"", "Invalid control character at char 2"},
        {R"("\q")", "Invalid \\escape at char 1"},
        {R"("ab\u12")", "Invalid \\uXXXX escape at char 3"},
        {"\xEF\xBB\xBF{}", "Unexpected byte-order mark at char 0"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(decode_board_json(c.text, &error).has_value()) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
    // Asking for no reason is allowed.
    EXPECT_FALSE(decode_board_json("x").has_value());
}

// The limit is tried on both sides, 1000 and 1001 levels, for arrays and for objects, since a
// parser can count the two in different places.
TEST(BoardJsonDecode, NestingIsLimitedTo1000Levels) {
    // Repeats the opener, puts a 1 in the middle and closes as often. With {"k": as the opener,
    // the same helper builds nested objects, each being the value of the one around it.
    auto nested = [](int depth, const char* open, const char* close) {
        std::string s;
        for (int i = 0; i < depth; ++i) s += open;
        s += "1";
        for (int i = 0; i < depth; ++i) s += close;
        return s;
    };
    EXPECT_TRUE(decode_board_json(nested(1000, "[", "]")).has_value());
    EXPECT_TRUE(decode_board_json(nested(1000, "{\"k\":", "}")).has_value());
    std::string error;
    EXPECT_FALSE(decode_board_json(nested(1001, "[", "]"), &error).has_value());
    // Counted from 0, char 1000 is the 1001st bracket: the error points at the opener that goes
    // too deep.
    EXPECT_EQ(error, "Nesting deeper than 1000 levels at char 1000");
    EXPECT_FALSE(decode_board_json(nested(1001, "{\"k\":", "}")).has_value());
    // A flood of openers ends in an error, not in a crash.
    EXPECT_FALSE(decode_board_json(std::string(1'000'000, '[')).has_value());
    // Here the second brace is already an error, because a key must stand there, so this input is
    // refused whatever its depth. The row of square brackets is the one that meets the limit.
    EXPECT_FALSE(decode_board_json(std::string(1'000'000, '{')).has_value());
    // Depth 1000 mixed, field text walks it all.
    auto deep = decode_board_json(nested(1000, "[", "]"));
    ASSERT_TRUE(deep.has_value());
    // The text written equals the text read because each level holds a single member, so there is
    // no separator whose spacing could differ.
    EXPECT_EQ(field_text(*deep), nested(1000, "[", "]"));
}

// Shows what a caller gets from a decoded object: the keys in order, and find, which gives a
// pointer to the member or nullptr.
TEST(BoardJsonDecode, ObjectKeepsKeysInFirstOrderAndLaterValues) {
    auto v = decode_board_json(R"({"deviceId":"B1","t_c":20,"x":null,"t_c":21.5})");
    ASSERT_TRUE(v.has_value());
    ASSERT_TRUE(v->is_object());
    // t_c was sent twice but is listed once, at its first place; the checks below show that its
    // value is the later one, 21.5 instead of 20.
    EXPECT_EQ(v->keys, (std::vector<std::string>{"deviceId", "t_c", "x"}));
    ASSERT_NE(v->find("t_c"), nullptr);
    EXPECT_EQ(v->find("t_c")->kind, Kind::Real);
    EXPECT_EQ(v->find("t_c")->real, 21.5);
    EXPECT_EQ(field_text(*v->find("deviceId")), "B1");
    // A member sent as null is found and has the kind Null, unlike a missing one, which gives
    // nullptr. Callers can tell the two apart.
    EXPECT_EQ(v->find("x")->kind, Kind::Null);
    EXPECT_EQ(v->find("T_C"), nullptr);  // keys match with their case
    EXPECT_EQ(v->find("missing"), nullptr);
    EXPECT_FALSE(decode_board_json("[1]")->is_object());
    // find on an array gives nullptr, even for a text that looks like an index.
    EXPECT_EQ(decode_board_json("[1]")->find("0"), nullptr);
}

// Builds k0 to k99, then repeats the sixth, the last and the first key with values of other kinds,
// and ends with a new key.
TEST(BoardJsonDecode, DuplicatesInLargeObjectsAreFoundToo) {
    // Past a few dozen keys duplicates are looked up another way; the rule must not change.
    std::string text = "{";
    // Each member ends with a comma, which the line after relies on to go on with more members.
    for (int i = 0; i < 100; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    text += "\"k5\":\"five\",\"k99\":true,\"k0\":[],\"new\":1}";
    auto v = decode_board_json(text);
    ASSERT_TRUE(v.has_value());
    // 100 different keys and "new" make 101; the three repeats must not add any.
    ASSERT_EQ(v->keys.size(), 101u);
    EXPECT_EQ(v->keys[5], "k5");
    EXPECT_EQ(field_text(*v->find("k5")), "five");
    EXPECT_EQ(field_text(*v->find("k99")), "True");
    EXPECT_EQ(field_text(*v->find("k0")), "[]");
    // A key that was not repeated keeps its value, so replacing the others has not shifted the
    // values against their keys.
    EXPECT_EQ(field_text(*v->find("k42")), "42");
    EXPECT_EQ(v->keys.back(), "new");
}

// A whole row as a board sends it, with its line end still attached: \r and \n count as blanks
// after the value.
TEST(BoardJsonDecode, TypicalReading) {
    auto v = decode_board_json(R"({"deviceId":"ESP32_A1","ts_ms":123456789,"freq_hz":1234.5,"r2_ohm":10000,)"
                               R"("t_c":21.0,"rh_pct":45.25,"p_hpa":1013.2,"vbat":3.91,"soc":87})"
                               "\r\n");
    ASSERT_TRUE(v.has_value());
    // The numbers keep the form in which they were sent: 21.0 stays "21.0" and does not become
    // "21", while 10000 gains no fraction.
    const std::vector<std::pair<std::string, std::string>> expect = {
        {"deviceId", "ESP32_A1"}, {"ts_ms", "123456789"}, {"freq_hz", "1234.5"}, {"r2_ohm", "10000"}, {"t_c", "21.0"},
        {"rh_pct", "45.25"},      {"p_hpa", "1013.2"},    {"vbat", "3.91"},      {"soc", "87"},
    };
    for (const auto& [key, text] : expect) {
        // find may give nullptr, which the next line would dereference, so a missing key has to
        // stop the test here.
        ASSERT_NE(v->find(key), nullptr) << key;
        EXPECT_EQ(field_text(*v->find(key)), text) << key;
    }
}

// utf8_drop_invalid removes bad bytes without putting U+FFFD in their place, unlike the JSON
// decoder with a lone surrogate escape.
TEST(Utf8DropInvalid, KeepsOnlyWholeValidSequences) {
    struct Case {
        std::string in, out;
    };
    // After a broken sequence, reading goes on at the first byte that could not belong to it. In
    // E2 E2 82 AC the first E2 is dropped and the other three bytes still give the euro sign; in
    // F0 9F 98 C3 A9 three bytes go and é stays. The last row gives its length because a plain
    // literal would end at the zero byte.
    const std::vector<Case> cases = {
        {"abc", "abc"},
        {"", ""},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"\xFF{\"a\":1}", "{\"a\":1}"},
        {"a\x80"
         "b",
         "ab"},
        {"\xC0\xAF", ""},  // overlong '/'
        {"\xC1\xBF"
         "x",
         "x"},  // overlong
        {"\xE0\x80\xAF"
         "x",
         "x"},  // overlong, three bytes
        {"\xF0\x80\x80\xAF"
         "x",
         "x"},  // overlong, four bytes
        {"\xED\xA0\x80"
         "x",
         "x"},                                     // encoded surrogate
        {"\xED\x9F\xBF", "\xED\x9F\xBF"},          // U+D7FF, just below the surrogates
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF
        {"\xF4\x90\x80\x80"
         "x",
         "x"},  // beyond U+10FFFF
        {"\xF5\x80\x80\x80"
         "x",
         "x"},
        {"x\xE2\x82", "x"},  // cut short at the end
        {"\xE2\x82"
         "A",
         "A"},  // cut short before an ASCII byte
        {"\xF0\x9F\x98"
         "\xC3\xA9",
         "\xC3\xA9"},  // cut short before a valid sequence
        {"\xE2\xE2\x82\xAC", "\xE2\x82\xAC"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    // A failure shows the input in hex, as many of these bytes cannot be printed as text.
    for (const auto& c : cases) EXPECT_EQ(core::utf8_drop_invalid(c.in), c.out) << testsupport::to_hex(c.in);
}

// Takes one input per line in hex and answers in hex, so that zero bytes, line ends and broken
// sequences pass unharmed through a format made of lines.
constexpr const char* DROP_ORACLE = R"PY(
import sys
for line in open(sys.argv[1]):
    print(bytes.fromhex(line.strip()).decode('utf-8', errors='ignore').encode('utf-8').hex())
)PY";

// The table above holds chosen cases; this test sets 2000 random strings against Python's decoder
// with errors='ignore', which follows the same rule.
TEST(Utf8DropInvalid, SameAsPythonIgnoringDecodeErrors) {
    if (!testsupport::python3_available()) GTEST_SKIP() << "python3 is not installed";
    // Random bytes weighted towards lead and continuation bytes, so broken sequences abound.
    const std::string pool = "aZ\x7f\x80\x8f\x90\x9f\xa0\xbf\xc0\xc1\xc2\xdf\xe0\xed\xee\xef\xf0\xf4\xf5\xff";
    // The fixed seed gives the same strings on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::vector<std::string> corpus;
    for (int n = 0; n < 2000; ++n) {
        std::string s;
        // From 0 to 23 bytes, so empty strings are tried too.
        std::size_t len = rng() % 24;
        for (std::size_t i = 0; i < len; ++i) {
            // Three bytes in four come from the pool, which holds the edges of the lead and
            // continuation ranges; the fourth can be any byte.
            s += rng() % 4 ? pool[rng() % pool.size()] : static_cast<char>(rng() % 256);
        }
        corpus.push_back(s);
    }
    auto answers = testsupport::run_python(DROP_ORACLE, corpus);
    ASSERT_TRUE(answers.has_value());
    // The answers are matched to the inputs by position alone, so a missing or extra line would
    // shift all that follow. The count must agree before any is compared.
    ASSERT_EQ(answers->size(), corpus.size());
    for (std::size_t i = 0; i < corpus.size(); ++i) {
        EXPECT_EQ(core::utf8_drop_invalid(corpus[i]), testsupport::from_hex((*answers)[i]))
            << testsupport::to_hex(corpus[i]);
    }
}

// ---- Held against Python's own json module ------------------------------------------------

struct CorpusText {
    // Must be valid UTF-8: the oracle decodes it outside its try block, so a bad byte would end
    // the script instead of giving "ERR".
    std::string text;
    // Set by hand for each row and compared with the oracle's mark, so a forgotten or needless
    // flag fails the test.
    bool lone_surrogate = false;  // Python keeps the lone surrogate; we write U+FFFD
};

// The rows carry no expected result, since Python gives the verdict and the text. A new case needs
// only its text, and the flag if it holds half a surrogate pair.
std::vector<CorpusText> json_corpus() {
    // Rows with a zero byte give their length, or the literal would be cut there. The last one is
    // 7 characters of valid JSON and a zero byte, 8 in all, to see that the byte after the value
    // is not overlooked.
    std::vector<CorpusText> corpus = {
        {"0"},
        {"-0"},
        {"7"},
        {"-7"},
        {"12345678901234567890123456789012345678901234567890"},
        {"-12345678901234567890123456789012345678901234567890"},
        {std::string(400, '9')},
        {"0.5"},
        {"-0.0"},
        {"1e5"},
        {"1E+5"},
        {"1e-5"},
        {"2.5e-7"},
        {"123.456e3"},
        {"1e16"},
        {"1e15"},
        {"0.0001"},
        {"0.00009999"},
        {"1e400"},
        {"-1e400"},
        {"1e-400"},
        {"-1e-400"},
        {"5e-324"},
        {"2.4703282292062328e-324"},
        {"1.7976931348623157e308"},
        {"1.7976931348623158e308"},
        {"1.7976931348623159e308"},
        {"0.1"},
        {"0.30000000000000004"},
        {"100000000000000000000000.0"},
        {"3.14159265358979323846264338327950288"},
        {"NaN"},
        {"Infinity"},
        {"-Infinity"},
        {"-NaN"},
        {"nan"},
        {"inf"},
        {"+Infinity"},
        {"true"},
        {"false"},
        {"null"},
        {"True"},
        {"None"},
        {R"("plain")"},
        {R"("")"},
        {R"("a\"b\\c\/d\b\f\n\r\t")"},
        {R"("\u0041\u00e9\u4e2d")"},
        {R"("\uD83D\uDE00")"},
        {"\"\xF0\x9F\x98\x80 raw\""},
        {R"("\u0000\u001f\u007f")"},
        {R"("\ud800")", true},
        {R"("x\udfff")", true},
        {R"(["\ud800"])", true},
        {R"({"\udc00": 1})", true},
        {R"("\ud800\u0041")", true},
        {R"([1, 2, [3, [4, {"a": "b"}]]])"},
        {R"({"a": 1, "a": 2})"},
        {R"({"b": 1, "a": 2, "b": 3})"},
        {R"({"k": {"k": 1}, "k": {"j": [null]}})"},
        {R"(["it's"])"},
        {R"(["say \"hi\""])"},
        {R"(["it's \"both\""])"},
        {R"(["back\\slash", "tab\there", "nl\nx", "cr\r"])"},
        {R"(["\u0001\u001b\u007f\u0080\u009f"])"},
        {R"(["\u00a0\u00ad\u200b\u2028\u2029\u3000"])"},
        {R"(["\ue000\uf8ff"])"},
        {R"(["\udb80\udc00", "\udbff\udffd"])"},
        {R"(["\u0378\u05ff\ufffe\uffff", "\ud83f\udffe"])"},
        {R"(["\ud834\udd1e\ud83d\ude00"])"},
        {R"(["\u0301", "e\u0301", "\u00e9", "\u4e2d\u6587"])"},
        {R"({"\u00e9t\u00e9": "\u00e9", "it's": 1, "q\"": 2})"},
        {R"([1e400, -1e400, NaN, -0.0, 0, -0, 1.0, 1e22, 1e-7])"},
        {R"({"x": [], "y": {}})"},
        {" [ 1 , 2 ] "},
        {"\t\n\r {}\n"},
        {"[]"},
        {"{}"},
        {"[[[]]]"},
        {"01"},
        {"-01"},
        {"00"},
        {"1."},
        {"1.e3"},
        {".5"},
        {"+1"},
        {"1e"},
        {"1e+"},
        {"--1"},
        {"0x1F"},
        {"1_000"},
        {"'single'"},
        {"[1,]"},
        {R"({"a":1,})"},
        {"[,]"},
        {"{,}"},
        {"[1 2]"},
        {R"({"a" 1})"},
        {R"({'a': 1})"},
        {"{a: 1}"},
        {R"({1: 2})"},
        {""},
        {"   "},
        {"\xEF\xBB\xBF{}"},
        {" \xEF\xBB\xBF{}"},
        {"{} x"},
        {"{}{}"},
        {"1 2"},
        {"[1]]"},
        {"\"a\tb\""},
        {"\"a\nb\""},
        {std::string("\"\0\"", 3)},
        {"\"\x1f\""},
        {"\"\x7f\""},
        {R"("\x41")"},
        {R"("\u12")"},
        {R"("\u12g4")"},
        {R"("\ud800\u12g4")"},
        {R"("\U00000041")"},
        {R"("\')"},
        {R"("abc)"},
        {R"("abc\")"},
        {"["},
        {"{"},
        {"]"},
        {R"({"a":})"},
        {"[1,,2]"},
        {"\xC2\xA0"
         "1"},
        {"\x0B"
         "1"},
        {"\x0C"
         "1"},
        {"tru"},
        {"nul"},
        {"[true false]"},
        {std::string("{\"a\":1}\0", 8)},
    };
    // The first is valid at 500 levels, within our limit of 1000 and the recursion limit set in
    // the oracle. The second is 100000 openers with nothing closed, which both sides must refuse.
    std::string deep_ok, deep_bad;
    for (int i = 0; i < 500; ++i) deep_ok += "[";
    deep_ok += R"("deep")";
    for (int i = 0; i < 500; ++i) deep_ok += "]";
    for (int i = 0; i < 100000; ++i) deep_bad += "[";
    corpus.push_back({deep_ok});
    corpus.push_back({deep_bad});
    // Sixty members over forty names: k0 to k19 come twice, so k0 ends with 40 and k19 with 59, at
    // their first places. With "end" that leaves 41 keys, enough to try duplicates in a large
    // object against Python's own dict.
    std::string wide = "{";
    for (int i = 0; i < 60; ++i) wide += "\"k" + std::to_string(i % 40) + "\": " + std::to_string(i) + ", ";
    wide += "\"end\": \"x\"}";
    corpus.push_back({wide});
    return corpus;
}

// For each input: "ERR", or a kind (S for a string, V otherwise), a mark (L when a lone
// surrogate was replaced by U+FFFD to meet our rule, - otherwise) and the hex of the string
// itself or of str() of the value.
constexpr const char* JSON_ORACLE = R"PY(
import json, re, sys
sys.setrecursionlimit(10000)  # fix() below walks the 500-deep row in two frames a level
replaced = False
def fix(v):
    global replaced
    if isinstance(v, str):
        w = re.sub('[\ud800-\udfff]', '\ufffd', v)
        replaced = replaced or w != v
        return w
    if isinstance(v, list):
        return [fix(x) for x in v]
    if isinstance(v, dict):
        return {fix(k): fix(x) for k, x in v.items()}
    return v
for line in open(sys.argv[1]):
    text = bytes.fromhex(line.strip()).decode('utf-8')
    try:
        v = json.loads(text)
    except Exception:
        print('ERR')
        continue
    replaced = False
    f = fix(v)
    kind = 'S' if isinstance(v, str) else 'V'
    shown = f if isinstance(v, str) else str(f)
    print(kind, 'L' if replaced else '-', shown.encode('utf-8').hex())
)PY";

// For each text the two sides must agree on whether it is valid, on whether it is a string, and on
// the text written for it.
TEST(BoardJsonAgainstPython, SameVerdictAndSameTextAsPython) {
    if (!testsupport::python3_available()) GTEST_SKIP() << "python3 is not installed";
    const auto corpus = json_corpus();
    std::vector<std::string> texts;
    // Only the texts go to Python; the flags stay here, and the answers are matched back to them
    // by index.
    for (const auto& c : corpus) texts.push_back(c.text);
    auto answers = testsupport::run_python(JSON_ORACLE, texts);
    ASSERT_TRUE(answers.has_value()) << "the python oracle failed";
    ASSERT_EQ(answers->size(), corpus.size());
    int valid = 0;
    for (std::size_t i = 0; i < corpus.size(); ++i) {
        const std::string& text = corpus[i].text;
        const std::string& answer = (*answers)[i];
        // Some rows run to 100000 characters, which would drown a failure message, so the label is
        // cut at 60.
        const std::string label = text.size() > 60 ? text.substr(0, 60) + "..." : text;
        std::string error;
        auto ours = decode_board_json(text, &error);
        // Python refused the text, so the verdict is all there is to compare; its wording is not
        // held against ours.
        if (answer == "ERR") {
            EXPECT_FALSE(ours.has_value()) << "Python refuses, we accept: " << label;
            continue;
        }
        ++valid;
        ASSERT_TRUE(ours.has_value()) << "Python accepts, we refuse: " << label << " (" << error << ")";
        // An answer is the kind, a blank, the mark, a blank, then the hex, which starts at index
        // 4. The empty string has no hex, so exactly 4 characters is still a full answer.
        ASSERT_GE(answer.size(), 4u);
        const bool python_string = answer[0] == 'S';
        EXPECT_EQ(answer[2] == 'L', corpus[i].lone_surrogate) << "lone surrogate mark differs: " << label;
        const std::string expected = testsupport::from_hex(answer.substr(4));
        // The oracle tells only strings from the rest; the other kinds show in the text compared
        // next, such as 1 against 1.0.
        EXPECT_EQ(ours->kind == Kind::String, python_string) << label;
        // The oracle has already put U+FFFD in place of lone surrogates, so the two texts can be
        // compared directly in those rows too.
        EXPECT_EQ(field_text(*ours), expected) << label;
    }
    // The corpus must exercise both sides.
    EXPECT_GT(valid, 40);
    // The size is cast before subtracting so that the result is signed. Together with the line
    // above, this keeps the test from passing on a corpus that had become nearly all valid or
    // nearly all refused.
    EXPECT_GT(static_cast<int>(corpus.size()) - valid, 40);
}

}  // namespace
