#pragma once
// The JSON object each row of a live file becomes (the follower cuts the rows).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nh3::forward {

// The JSON object of one row, keyed by the header's column names, in their order: measurement
// columns as JSON numbers (null when missing, not a number, or not finite), other columns as
// texts (null when empty); columns the row lacks are null. Nothing when the row has more fields
// than the header (a value that held a comma): the station's readers skip such rows too.
bool row_payload(const std::vector<std::string>& columns, const std::vector<std::string>& fields, std::string& out);

// A measurement field as a JSON number, or "null".
void append_number_json(std::string& out, std::string_view field);

// A JSON string of UTF-8 text; bytes that are not UTF-8 become U+FFFD.
void append_string_json(std::string& out, std::string_view text);

}  // namespace nh3::forward
