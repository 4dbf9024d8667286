#pragma once
// Number texts shared by the live files and the CSV files made from reading tables.
#include <cstdint>
#include <string>

namespace nh3::core {

// Shortest decimal text that reads back as the same double: plain with at least one digit after
// the point when 1e-4 <= |x| < 1e16 or x is zero (21.5, 100000.0, -0.0), otherwise exponent
// form with a sign and at least two exponent digits (1e+16, 1.5e-05); nan, inf and -inf.
std::string real_text(double value);
void append_real_text(std::string& out, double value);

void append_integer_text(std::string& out, std::int64_t value);

}  // namespace nh3::core
