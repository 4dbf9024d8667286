// Fuzz target for the boards' JSON decoder and the shown forms of bad input (libFuzzer), built
// by tests/fuzz/CMakeLists.txt in a clang build with NH3_FUZZ=ON; script/test runs it for a
// bounded time over its corpus in tests/fuzz/corpus/board_json, with board_json.dict.
// Besides crashes it checks: a decoded value written back as JSON decodes to the same field
// text; dropping invalid UTF-8 leaves valid UTF-8 and is idempotent; the shown forms are
// printable and properly quoted.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/number_text.hpp"
#include "core/utf8.hpp"
#include "intake/board_json.hpp"
#include "intake/shown_text.hpp"

using namespace nh3;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void append_json_string(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

void write_json(std::string& out, const intake::JsonValue& v) {
    using Kind = intake::JsonValue::Kind;
    switch (v.kind) {
        case Kind::Null: out += "null"; break;
        case Kind::Bool: out += v.boolean ? "true" : "false"; break;
        case Kind::Integer: out += v.text; break;
        case Kind::Real:
            if (std::isnan(v.real))
                out += "NaN";
            else if (std::isinf(v.real))
                out += v.real < 0 ? "-Infinity" : "Infinity";
            else
                core::append_real_text(out, v.real);
            break;
        case Kind::String: append_json_string(out, v.text); break;
        case Kind::Array:
            out += '[';
            for (std::size_t i = 0; i < v.items.size(); ++i) {
                if (i) out += ',';
                write_json(out, v.items[i]);
            }
            out += ']';
            break;
        case Kind::Object:
            out += '{';
            for (std::size_t i = 0; i < v.items.size(); ++i) {
                if (i) out += ',';
                append_json_string(out, v.keys[i]);
                out += ':';
                write_json(out, v.items[i]);
            }
            out += '}';
            break;
    }
}

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = core::utf8_sequence(s.substr(i), nullptr);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);

    std::string cleaned = core::utf8_drop_invalid(bytes);
    check(valid_utf8(cleaned));
    check(core::utf8_drop_invalid(cleaned) == cleaned);
    if (valid_utf8(bytes)) check(cleaned == bytes);

    std::string error;
    auto value = intake::decode_board_json(bytes, &error);
    if (value) {
        check(error.empty());
        std::string text = intake::field_text(*value);
        check(valid_utf8(text));
        std::string again;
        write_json(again, *value);
        auto reread = intake::decode_board_json(again);
        check(reread.has_value());
        check(intake::field_text(*reread) == text);
        check(reread->kind == value->kind);
    } else {
        check(!error.empty());
    }

    std::string literal = intake::bytes_literal(bytes);
    check(literal.size() >= 3 && literal[0] == 'b' && literal[1] == literal.back());
    for (unsigned char c : literal) check(c >= 0x20 && c < 0x7F);

    std::string quoted = intake::quoted_text(bytes);
    check(quoted.size() >= 2 && quoted.front() == quoted.back());
    check(valid_utf8(quoted));
    for (unsigned char c : quoted) check(c >= 0x20 && c != 0x7F);
    return 0;
}
