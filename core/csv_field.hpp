#pragma once
// One CSV field as every file of the station writes it (RFC 4180): quoted only when it holds a
// comma, a double quote, CR or LF, each double quote inside doubled.
#include <string>
#include <string_view>

namespace nh3::core {

void append_csv_field(std::string& out, std::string_view field);

}  // namespace nh3::core
