#pragma once
// Where CSV text stands at its end, read from the start of a row (RFC 4180 as the station's
// readers take it: a double quote opens a quoted field only at the start of a field). Used to
// find a row torn inside a quoted field by a power cut.
#include <cstddef>
#include <string_view>

namespace nh3::core {

struct CsvEnd {
    bool quoted = false;             // the text ends inside a quoted field
    bool line_end = false;           // its last byte ends a row (LF or CR outside quotes)
    std::size_t fields = 1;          // fields of its last row so far
    std::size_t opening = 0;         // where the quoted field open at the end began
    std::size_t last_row_start = 0;  // where its last row (complete or not) began
};

CsvEnd csv_end(std::string_view text);

}  // namespace nh3::core
