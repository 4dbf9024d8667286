#pragma once
// The text of a bucket value: a float, drawn by the charts as the double it converts to exactly.
// std::to_chars of that double has to find the shortest of up to 17 digits that reads back as it,
// and long windows write tens of thousands of them per answer; a float's few mantissa bits make
// that search a handful of integer operations.
#include <cstddef>

namespace nh3::dashboard {

// Room `put_float_number` needs at `at`: it writes with whole 16-byte stores past the text's end.
inline constexpr std::size_t FLOAT_TEXT_ROOM = 48;

// Writes at `at` the characters put_number writes for static_cast<double>(v) (std::to_chars of it;
// null for a value that is not finite) and returns their end.
char* put_float_number(char* at, float v);

}  // namespace nh3::dashboard
