/*
 * Reads one JSON text into a tree of JsonValue and turns such values back into plain text.
 * decode_board_json runs a recursive-descent Parser over the text: value looks at the next
 * character and hands over to object, array, string or number, and the first two call value again
 * for their members. Any failure is recorded once by fail and travels up as false, and the partly
 * built tree is dropped. field_text goes the other way, walking a value through append_field_text
 * and append_member, which call each other for nested members.
 */
#include "intake/board_json.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <unordered_map>

#include "core/number_text.hpp"
#include "core/utf8.hpp"
#include "intake/shown_text.hpp"

namespace nh3::intake {

namespace {

// Deep enough for any reading, shallow enough that recursion cannot exhaust a thread's stack.
constexpr int MAX_DEPTH = 1000;
// Objects with more keys than this look duplicates up in a hash map instead of a linear scan,
// so a hostile line with many keys costs linear time.
constexpr std::size_t LINEAR_KEY_LOOKUP = 32;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One pass over `text`, with `pos` as the shared cursor. object, array, string and number expect
// `pos` on the first character of their token and leave it just after the last one; value skips
// blanks first. After a false the cursor has no defined place, and only `message` and `error_at`
// count.
struct Parser {
    std::string_view text;
    std::size_t pos = 0;
    std::string message;  // first failure; empty while all is well
    std::size_t error_at = 0;

    // Returns false so that a caller can write "return fail(...)". The first failure is kept, so
    // an outer level cannot overwrite the more exact inner one.
    bool fail(const char* what, std::size_t at) {
        if (message.empty()) {
            message = what;
            error_at = at;
        }
        return false;
    }

    bool at_end() const { return pos >= text.size(); }
    // The '\0' at the end matches no token, so callers need no test for the end: a lone "{" fails
    // with the message about a property name.
    char peek() const { return pos < text.size() ? text[pos] : '\0'; }
    void skip_blanks() {
        while (pos < text.size() && is_blank(text[pos])) ++pos;
    }
    // Near the end substr gives a shorter piece, which compares unequal. The cursor moves only on
    // a match, and what follows the word is not looked at: "nullx" is read as null, then fails in
    // decode_board_json as extra data.
    bool take_word(std::string_view word) {
        if (text.substr(pos, word.size()) != word) return false;
        pos += word.size();
        return true;
    }

    bool value(JsonValue& out, int depth);
    bool object(JsonValue& out, int depth);
    bool array(JsonValue& out, int depth);
    bool string(std::string& out);
    bool number(JsonValue& out);
    bool hex4(std::size_t at, char32_t& cp) const;
};

// `depth` is the number of arrays and objects around this value, 0 at the top.
bool Parser::value(JsonValue& out, int depth) {
    skip_blanks();
    // Taken after the blanks, so the error points at the offending text and not at the space
    // before it.
    const std::size_t start = pos;
    switch (peek()) {
        case '{': return object(out, depth);
        case '[': return array(out, depth);
        case '"': out.kind = JsonValue::Kind::String; return string(out.text);
        case 'n':
            if (take_word("null")) {
                out.kind = JsonValue::Kind::Null;
                return true;
            }
            break;
        case 't':
            if (take_word("true")) {
                out.kind = JsonValue::Kind::Bool;
                out.boolean = true;
                return true;
            }
            break;
        case 'f':
            if (take_word("false")) {
                out.kind = JsonValue::Kind::Bool;
                out.boolean = false;
                return true;
            }
            break;
        case 'N':
            if (take_word("NaN")) {
                out.kind = JsonValue::Kind::Real;
                out.real = std::numeric_limits<double>::quiet_NaN();
                return true;
            }
            break;
        case 'I':
            if (take_word("Infinity")) {
                out.kind = JsonValue::Kind::Real;
                out.real = std::numeric_limits<double>::infinity();
                return true;
            }
            break;
        case '-':
            // Tried before number, because both begin with a minus. A text such as "-Inf" goes on
            // to number, which refuses it for want of a digit.
            if (take_word("-Infinity")) {
                out.kind = JsonValue::Kind::Real;
                out.real = -std::numeric_limits<double>::infinity();
                return true;
            }
            return number(out);
        default:
            if (is_digit(peek())) return number(out);
            break;
    }
    return fail("Expecting value", start);
}

bool Parser::object(JsonValue& out, int depth) {
    // Levels 0 to 999 are accepted; this test is what bounds the recursion through value.
    if (depth >= MAX_DEPTH) return fail("Nesting deeper than 1000 levels", pos);
    out.kind = JsonValue::Kind::Object;
    ++pos;  // '{'
    skip_blanks();
    if (peek() == '}') {
        ++pos;
        return true;
    }
    std::unordered_map<std::string, std::size_t> index;  // filled once the object grows large
    for (;;) {
        skip_blanks();
        if (peek() != '"') return fail("Expecting property name enclosed in double quotes", pos);
        std::string key;
        if (!string(key)) return false;
        skip_blanks();
        if (peek() != ':') return fail("Expecting ':' delimiter", pos);
        ++pos;
        JsonValue member;
        if (!value(member, depth + 1)) return false;

        // The later of two equal keys wins; the key keeps the place it first had.
        std::size_t found = out.keys.size();
        // Up to 32 stored keys are scanned one by one. With 33 stored, the next key builds the
        // index from all of them, and from then on each new key goes into both the index and
        // `keys`.
        if (out.keys.size() <= LINEAR_KEY_LOOKUP) {
            for (std::size_t i = 0; i < out.keys.size(); ++i) {
                if (out.keys[i] == key) {
                    found = i;
                    break;
                }
            }
        } else {
            if (index.empty()) {
                for (std::size_t i = 0; i < out.keys.size(); ++i) index.emplace(out.keys[i], i);
            }
            auto it = index.find(key);
            if (it != index.end()) found = it->second;
        }
        // `found` equal to the number of keys means the key is new. For {"a":1,"b":2,"a":3} the
        // third member finds 0 and replaces the first value, leaving keys a, b with values 3, 2.
        if (found < out.keys.size()) {
            out.items[found] = std::move(member);
        } else {
            // Must come before the two pushes: `key` still has its text, and keys.size() is still
            // the place the key is about to take. An empty index means the object is still small,
            // and nothing is kept up yet.
            if (!index.empty()) index.emplace(key, out.keys.size());
            out.keys.push_back(std::move(key));
            out.items.push_back(std::move(member));
        }

        skip_blanks();
        if (peek() == '}') {
            ++pos;
            return true;
        }
        if (peek() != ',') return fail("Expecting ',' delimiter", pos);
        // After a comma the loop demands another key, so {"a":1,} is refused.
        ++pos;
    }
}

bool Parser::array(JsonValue& out, int depth) {
    if (depth >= MAX_DEPTH) return fail("Nesting deeper than 1000 levels", pos);
    out.kind = JsonValue::Kind::Array;
    ++pos;  // '['
    skip_blanks();
    if (peek() == ']') {
        ++pos;
        return true;
    }
    for (;;) {
        // The element is created first and parsed in place, which saves a move. The reference
        // stays good because the nested call touches only the element, not this vector. In "[1,]"
        // the empty second element fails in value.
        out.items.emplace_back();
        if (!value(out.items.back(), depth + 1)) return false;
        skip_blanks();
        if (peek() == ']') {
            ++pos;
            return true;
        }
        if (peek() != ',') return fail("Expecting ',' delimiter", pos);
        ++pos;
    }
}

// Reads four hex digits at `at` without moving the cursor, so string can look ahead at a second
// escape. "00e9" gives 14 * 16 + 9 = 233. On false `cp` may be half built and must not be used.
bool Parser::hex4(std::size_t at, char32_t& cp) const {
    if (at + 4 > text.size()) return false;
    cp = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        int h = hex_value(text[at + i]);
        if (h < 0) return false;
        cp = cp * 16 + static_cast<char32_t>(h);
    }
    return true;
}

bool Parser::string(std::string& out) {
    // Kept for the unterminated case, where the opening quote is a more useful place to report
    // than the end of the text.
    const std::size_t start = pos;
    ++pos;  // opening quote
    for (;;) {
        // Copy the plain run in one go.
        std::size_t run = pos;
        while (run < text.size()) {
            unsigned char c = static_cast<unsigned char>(text[run]);
            // These are the bytes that need a decision: the closing quote, an escape, a forbidden
            // control character, or a UTF-8 sequence still to be checked.
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
            ++run;
        }
        out.append(text, pos, run - pos);
        pos = run;
        if (at_end()) return fail("Unterminated string starting", start);
        unsigned char c = static_cast<unsigned char>(text[pos]);
        if (c == '"') {
            ++pos;
            return true;
        }
        if (c < 0x20) return fail("Invalid control character", pos);
        if (c >= 0x80) {
            std::size_t len = core::utf8_sequence(text.substr(pos));
            if (len == 0) return fail("Invalid UTF-8", pos);
            out.append(text, pos, len);
            pos += len;
            continue;
        }
        // Backslash.
        const std::size_t escape_at = pos;
        if (pos + 1 >= text.size()) return fail("Unterminated string starting", start);
        char e = text[pos + 1];
        pos += 2;
        switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                char32_t cp;
                if (!hex4(pos, cp)) return fail("Invalid \\uXXXX escape", escape_at);
                pos += 4;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    char32_t low;
                    if (pos + 1 < text.size() && text[pos] == '\\' && text[pos + 1] == 'u' && hex4(pos + 2, low) &&
                        low >= 0xDC00 && low <= 0xDFFF) {
                        pos += 6;
                        // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) +
                        // 0x200 = 0x1F600.
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    } else {
                        cp = 0xFFFD;  // a lone surrogate is not text; keep the reading
                    }
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    // A low half that no high half came before.
                    cp = 0xFFFD;
                }
                core::append_utf8(out, cp);
                break;
            }
            default: return fail("Invalid \\escape", escape_at);
        }
    }
}

bool Parser::number(JsonValue& out) {
    const std::size_t start = pos;
    if (peek() == '-') ++pos;
    const std::size_t int_start = pos;
    // A zero stands alone as the integer part: of "012" only "0" is taken, and the "12" left over
    // fails in the caller.
    if (peek() == '0') {
        ++pos;
    } else if (is_digit(peek())) {
        while (is_digit(peek())) ++pos;
    } else {
        return fail("Expecting value", start);
    }
    const std::size_t int_digits = pos - int_start;
    bool real = false;
    // A point or an exponent without digits after it is not part of the number; what follows
    // then fails as text after the value.
    if (peek() == '.' && pos + 1 < text.size() && is_digit(text[pos + 1])) {
        real = true;
        ++pos;
        while (is_digit(peek())) ++pos;
    }
    const std::size_t mantissa_end = pos;
    std::int64_t exponent = 0;
    if (peek() == 'e' || peek() == 'E') {
        // Looks ahead with `p`; the cursor moves only once a digit is found, so in "1e+" the
        // number ends before the "e".
        std::size_t p = pos + 1;
        bool negative = false;
        if (p < text.size() && (text[p] == '+' || text[p] == '-')) {
            negative = text[p] == '-';
            ++p;
        }
        if (p < text.size() && is_digit(text[p])) {
            real = true;
            while (p < text.size() && is_digit(text[p])) {
                // Stops growing at a billion, so a very long exponent cannot overflow the integer;
                // it is already far beyond any double by then. The remaining digits are still
                // consumed.
                if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[p] - '0');
                ++p;
            }
            if (negative) exponent = -exponent;
            pos = p;
        }
    }
    std::string_view token = text.substr(start, pos - start);
    if (!real) {
        out.kind = JsonValue::Kind::Integer;
        // Integers stay text and are never converted, which keeps them exact at any size.
        out.text = token == "-0" ? std::string("0") : std::string(token);
        return true;
    }
    out.kind = JsonValue::Kind::Real;
    double value = 0.0;
    auto res = std::from_chars(token.data(), token.data() + token.size(), value);
    // from_chars leaves `value` unchanged in this case and does not say whether the number was too
    // large or too small.
    if (res.ec == std::errc::result_out_of_range) {
        // Beyond the range of a double: infinity when too large, zero when too small, as a
        // correctly rounded reader would give. Decide by the decimal magnitude.
        std::int64_t magnitude = exponent;
        std::string_view int_part = text.substr(int_start, int_digits);
        if (int_part != "0") {
            // Counts the digits before the point: "12e400" gives 400 + 2 = 402, so infinity;
            // "5e-400" gives -399, so zero.
            magnitude += static_cast<std::int64_t>(int_part.size());
        } else {
            std::size_t p = int_start + 2;  // after "0."
            // Each zero after the point lowers the magnitude by one: "0.001e-400" gives -400 - 2 =
            // -402, so zero.
            while (p < mantissa_end && text[p] == '0') {
                --magnitude;
                ++p;
            }
        }
        value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
        // The magnitude ignores the sign, so it is put back here: "-1e999" becomes minus infinity.
        if (token.front() == '-') value = -value;
    } else if (res.ec != std::errc() || res.ptr != token.data() + token.size()) {
        return fail("Invalid number", start);
    }
    out.real = value;
    return true;
}

// Errors count characters, not bytes, the way the text was sent.
std::size_t code_points_before(std::string_view text, std::size_t pos) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < pos && i < text.size(); ++i) {
        // Continuation bytes have the form 10xxxxxx and are skipped, so a two-byte letter counts
        // once.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++n;
    }
    return n;
}

void append_member(std::string& out, const JsonValue& value);

// A string is written bare here, which is right only for a value that fills the whole field;
// members of arrays and objects go through append_member, which quotes them.
void append_field_text(std::string& out, const JsonValue& value) {
    switch (value.kind) {
        case JsonValue::Kind::Null: out += "None"; break;
        case JsonValue::Kind::Bool: out += value.boolean ? "True" : "False"; break;
        case JsonValue::Kind::Integer: out += value.text; break;
        case JsonValue::Kind::Real: core::append_real_text(out, value.real); break;
        case JsonValue::Kind::String: out += value.text; break;
        case JsonValue::Kind::Array:
            out += '[';
            for (std::size_t i = 0; i < value.items.size(); ++i) {
                if (i) out += ", ";
                append_member(out, value.items[i]);
            }
            out += ']';
            break;
        case JsonValue::Kind::Object:
            out += '{';
            for (std::size_t i = 0; i < value.items.size() && i < value.keys.size(); ++i) {
                if (i) out += ", ";
                out += quoted_text(value.keys[i], std::string::npos);
                out += ": ";
                append_member(out, value.items[i]);
            }
            out += '}';
            break;
    }
}

// Inside brackets a string is quoted, so "[1, 'a']" tells the text '1' from the number 1.
void append_member(std::string& out, const JsonValue& value) {
    if (value.kind == JsonValue::Kind::String) {
        out += quoted_text(value.text, std::string::npos);
    } else {
        append_field_text(out, value);
    }
}

}  // namespace

// A linear search. The pointer leads into this value's `items`, so it holds only while the value
// lives and its items are not changed.
const JsonValue* JsonValue::find(std::string_view key) const {
    if (kind != Kind::Object) return nullptr;
    for (std::size_t i = 0; i < keys.size() && i < items.size(); ++i) {
        if (keys[i] == key) return &items[i];
    }
    return nullptr;
}

std::optional<JsonValue> decode_board_json(std::string_view text, std::string* error) {
    Parser parser;
    parser.text = text;
    JsonValue value;
    bool ok;
    // Tested first to give a message of its own; skip_blanks does not skip this mark, so value
    // would only report that it expected a value.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
        ok = parser.fail("Unexpected byte-order mark", 0);
    } else {
        ok = parser.value(value, 0);
        if (ok) {
            // Blanks after the value, such as a line end, are allowed; anything else means the
            // text held more than one value.
            parser.skip_blanks();
            if (!parser.at_end()) ok = parser.fail("Extra data", parser.pos);
        }
    }
    if (!ok) {
        // `error` is written only on failure; on success it keeps whatever the caller had in it.
        if (error) {
            *error = parser.message + " at char " + std::to_string(code_points_before(text, parser.error_at));
        }
        return std::nullopt;
    }
    return value;
}

std::string field_text(const JsonValue& value) {
    std::string out;
    append_field_text(out, value);
    return out;
}

}  // namespace nh3::intake
