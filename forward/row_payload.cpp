/*
 * Turns one row of text fields into a JSON object in the caller's string. row_payload walks the
 * header's columns, writes each name with append_string_json and picks the writer of the value by
 * column: append_number_json for a measurement, append_string_json or a bare null for the rest.
 * Both writers append exactly one complete JSON value and keep no state, so row_payload only has
 * to add the braces, colons and commas between them.
 */
#include "forward/row_payload.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "core/live_layout.hpp"
#include "core/utf8.hpp"

namespace nh3::forward {

namespace {

bool is_measurement(std::string_view column) { return core::is_number_column(column); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// JSON's number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?; `integer` when it has
// neither fraction nor exponent.
bool is_json_number(std::string_view s, bool& integer) {
    std::size_t i = 0, n = s.size();
    if (i < n && s[i] == '-') ++i;
    if (i >= n || !is_digit(s[i])) return false;
    // A leading zero ends the integer part, so "007" stops after one character and fails the
    // length test at the end; append_number_json then handles it as a digit string.
    if (s[i] == '0') {
        ++i;
    } else {
        while (i < n && is_digit(s[i])) ++i;
    }
    // Meaningful only when the function returns true: "12x" sets it and is still refused.
    integer = true;
    if (i < n && s[i] == '.') {
        ++i;
        if (i >= n || !is_digit(s[i])) return false;
        while (i < n && is_digit(s[i])) ++i;
        integer = false;
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        if (i >= n || !is_digit(s[i])) return false;
        while (i < n && is_digit(s[i])) ++i;
        integer = false;
    }
    return i == n;
}

}  // namespace

void append_number_json(std::string& out, std::string_view f) {
    bool integer = false;
    if (is_json_number(f, integer)) {
        if (integer) {
            out += f;  // exact at any size
            return;
        }
        // The grammar fits, but the size may not: "1e999" is out of range and becomes null. The
        // parsed value is only a test; the field's own text is copied, so "1.50" stays "1.50".
        double v = 0;
        auto [ptr, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
        if (ec == std::errc() && ptr == f.data() + f.size() && std::isfinite(v)) {
            out += f;
        } else {
            out += "null";
        }
        return;
    }
    // Texts the station's readers also take as numbers: a sign, leading zeros, "5.", ".5".
    std::string_view body = f;
    bool negative = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    // Whole numbers are cleaned up as text, never converted, so they stay exact at any length:
    // "+007" gives 7, and "-000" gives 0 without its sign.
    if (!body.empty() && body.find_first_not_of("0123456789") == std::string_view::npos) {
        std::size_t nz = body.find_first_not_of('0');
        std::string_view digits = nz == std::string_view::npos ? std::string_view("0") : body.substr(nz);
        if (negative && digits != "0") out += '-';
        out += digits;
        return;
    }
    // from_chars would itself accept a minus, "inf" or "nan", so the first character is tested
    // before the call: "--5" arrives here as "-5" and becomes null.
    if (body.empty() || !(is_digit(body.front()) || body.front() == '.')) {
        out += "null";  // a word, an infinity or a not-a-number
        return;
    }
    double v = 0;
    auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
    if (ec != std::errc() || ptr != body.data() + body.size() || !std::isfinite(v)) {
        out += "null";
        return;
    }
    if (negative) v = -v;
    // to_chars without a format writes the shortest text that reads back as the same double, at
    // most 24 characters, so the buffer is large enough.
    char buf[32];
    auto [end, ec2] = std::to_chars(buf, buf + sizeof buf, v);
    std::string_view text(buf, static_cast<std::size_t>(end - buf));
    out += text;
    // "5." comes back from to_chars as "5" and is written as 5.0; ".5" comes back as "0.5" and
    // needs nothing.
    if (text.find_first_of(".e") == std::string_view::npos) out += ".0";  // it was written as a real
}

void append_string_json(std::string& out, std::string_view s) {
    constexpr char HEX[] = "0123456789abcdef";
    out += '"';
    while (!s.empty()) {
        unsigned char c = static_cast<unsigned char>(s.front());
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            s.remove_prefix(1);
        } else if (c < 0x20) {
            switch (c) {
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    out += "\\u00";
                    out += HEX[c >> 4];
                    out += HEX[c & 0xF];
            }
            s.remove_prefix(1);
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            s.remove_prefix(1);
        } else {
            std::size_t n = core::utf8_sequence(s);
            if (n == 0) {
                // Only one byte is dropped, so reading resumes at the very next one and a valid
                // character after a bad byte is kept.
                out += "\xEF\xBF\xBD";  // U+FFFD
                s.remove_prefix(1);
            } else {
                out.append(s.substr(0, n));
                s.remove_prefix(n);
            }
        }
    }
    out += '"';
}

bool row_payload(const std::vector<std::string>& columns, const std::vector<std::string>& fields, std::string& out) {
    // Tested before `out` is cleared: a refused row leaves the caller's string as it was.
    if (fields.size() > columns.size()) return false;
    out.clear();
    out += '{';
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i > 0) out += ',';
        append_string_json(out, columns[i]);
        out += ':';
        if (i >= fields.size()) {
            out += "null";
        } else if (is_measurement(columns[i])) {
            // An empty field needs no test of its own here: append_number_json writes null for it.
            append_number_json(out, fields[i]);
        } else if (fields[i].empty()) {
            out += "null";
        } else {
            append_string_json(out, fields[i]);
        }
    }
    out += '}';
    return true;
}

}  // namespace nh3::forward
