#pragma once
// The boards' JSON dialect: RFC 8259 plus NaN, Infinity and -Infinity; integers exact at any
// size; the later of two equal keys wins; a leading U+FEFF or trailing text is bad JSON.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nh3::intake {

struct JsonValue {
    enum class Kind { Null, Bool, Integer, Real, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::string text;               // Integer: exact decimal digits ("-0" reads as "0"); String: UTF-8
    double real = 0.0;              // Real
    std::vector<JsonValue> items;   // Array: elements; Object: values, parallel to keys
    std::vector<std::string> keys;  // Object: keys in order of first appearance

    bool is_object() const { return kind == Kind::Object; }
    // The value of a key of an object, or nullptr.
    const JsonValue* find(std::string_view key) const;
};

// Decodes one JSON text (UTF-8). On bad JSON returns nothing and, when asked, says why.
std::optional<JsonValue> decode_board_json(std::string_view text, std::string* error = nullptr);

// The text a value takes in a live file: integers exact, reals shortest round-trip
// (core::real_text), True/False/None, strings as they are, arrays and objects as bracketed
// member lists ("[1, 'a']", "{'k': 2.5}").
std::string field_text(const JsonValue& value);

}  // namespace nh3::intake
