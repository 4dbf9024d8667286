/*
 * Turns numbers into text with std::to_chars, which ignores the locale, so the decimal mark is a
 * point on every machine. For a double, append_real_text takes the shortest digits and the
 * exponent apart and lays them out again in plain or exponent form.
 */
#include "core/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace nh3::core {

void append_real_text(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "nan";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
        return;
    }
    // Both zeros compare equal to 0.0, so the sign has to come from the sign bit.
    if (value == 0.0) {
        out += std::signbit(value) ? "-0.0" : "0.0";
        return;
    }
    // Shortest round-trip digits in scientific form, e.g. "-1.2345e+02", then laid out.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    bool negative = sci.front() == '-';
    if (negative) sci.remove_prefix(1);
    auto epos = sci.find('e');
    std::string_view mantissa = sci.substr(0, epos);
    // The view is not NUL-terminated, so atoi gets a copy; it reads "+02" as 2.
    int exponent = std::atoi(std::string(sci.substr(epos + 1)).c_str());
    std::string digits;
    for (char c : mantissa) {
        if (c != '.') digits += c;
    }
    if (negative) out += '-';
    if (exponent >= -4 && exponent < 16) {
        if (exponent < 0) {
            out += "0.";
            // 1.5e-03 has digits "15" and exponent -3: two zeros after "0." give 0.0015.
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        } else {
            // Number of digits before the point. 1e+05 has one digit and int_len 6, so five zeros
            // are added: 100000.0. 1.2345e+02 has int_len 3 and is split into 123.45.
            std::size_t int_len = static_cast<std::size_t>(exponent) + 1;
            if (digits.size() <= int_len) {
                out += digits;
                out.append(int_len - digits.size(), '0');
                out += ".0";
            } else {
                out.append(digits, 0, int_len);
                out += '.';
                out.append(digits, int_len);
            }
        }
        return;
    }
    out += digits[0];
    if (digits.size() > 1) {
        out += '.';
        out.append(digits, 1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    int magnitude = std::abs(exponent);
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
}

std::string real_text(double value) {
    std::string out;
    append_real_text(out, value);
    return out;
}

void append_integer_text(std::string& out, std::int64_t value) {
    // The longest value takes 20 characters, a minus sign and 19 digits, so to_chars cannot run
    // out of room.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

}  // namespace nh3::core
