#pragma once
// Rows of a live file, read as bytes, and the JSON object each becomes.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nh3::forward {

// The next row at the start of `bytes`: its text without the line end, and where the row after it
// begins. Nothing while the row has no line end yet (it is still being written): a line end inside
// a quoted field belongs to the row.
struct RowCut {
    std::string_view text;
    std::size_t next = 0;
    bool blank = false;  // only blanks, tabs and CR: not a row
};
std::optional<RowCut> cut_row(std::string_view bytes);

// At the end of a file, where cut_row finds no row: a row torn inside a quoted field (a power cut
// during an append) whose field a line end follows. It is cut at that line end, as a row that
// is not sent, so that the rows after it go; nothing when no line end follows the opening quote.
std::optional<RowCut> cut_torn_row(std::string_view bytes);

// The comma-separated fields of one row; a field that begins with a double quote runs to its
// closing quote, with "" standing for one quote inside it.
void split_fields(std::string_view row, std::vector<std::string>& fields);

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
