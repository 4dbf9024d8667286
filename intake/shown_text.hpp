#pragma once
// How bad input is shown in a log line.
#include <cstddef>
#include <string>
#include <string_view>

namespace nh3::intake {

// b'...' form of at most `max_bytes` bytes: printable ASCII as itself, \\ and the enclosing quote
// escaped, \t \n \r, every other byte \xhh. Double quotes enclose it when the bytes hold a single
// quote and no double quote.
std::string bytes_literal(std::string_view bytes, std::size_t max_bytes = 80);

// '...' form of at most `max_code_points` code points of UTF-8 text: non-printable characters
// (control, format, separators other than the blank, unassigned, surrogates, private use) as
// \xhh, \uhhhh or \Uhhhhhhhh; quote choice and escapes as in bytes_literal.
std::string quoted_text(std::string_view utf8, std::size_t max_code_points = 80);

}  // namespace nh3::intake
