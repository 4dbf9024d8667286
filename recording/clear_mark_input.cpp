/*
 * Reads the page's clear mark from JSON in one of three shapes: nothing, an object by board or a
 * single number. Every number goes through the same strict conversion, and one that fails it
 * refuses the whole input, so a caller never gets part of the marks.
 */
#include "recording/clear_mark_input.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>

namespace nh3::recording {

namespace {

std::optional<std::int64_t> whole_number(const nlohmann::json& v) {
    // is_number_integer is true for unsigned values too, so this range check must come first: 2^63
    // would otherwise come out negative.
    if (v.is_number_unsigned()) {
        if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(v.get<std::uint64_t>());
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    // 5.0 is taken as 5, while 5.5 gives nothing.
    if (v.is_number_float()) {
        double d = v.get<double>();
        // 2^63 is the first double above the 64-bit range.
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9223372036854775808.0) {
            return static_cast<std::int64_t>(d);
        }
    }
    return std::nullopt;
}

[[noreturn]] void wrong() {
    throw std::invalid_argument(
        "input 'clear_after_ts.data' must be a whole number or an object of whole numbers by board");
}

}  // namespace

nh3::access::ClearMarks clear_marks_from(const nlohmann::json* value, const std::vector<std::string>& ids) {
    if (value == nullptr || value->is_null()) return {};
    if (value->is_object()) {
        nh3::access::ClearMarks marks;
        // `ids` plays no part here: boards outside it keep their marks too.
        for (const auto& [id, mark] : value->items()) {
            std::optional<std::int64_t> m = whole_number(mark);
            if (!m) wrong();
            marks.by_board[id] = *m;
        }
        return marks;
    }
    std::optional<std::int64_t> m = whole_number(*value);
    if (!m) wrong();
    return nh3::access::ClearMarks::same_for(ids, m);
}

}  // namespace nh3::recording
