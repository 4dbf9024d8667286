#pragma once
// Where the next row of a live file can start. A power cut during an append can leave a file
// ending in part of a row, perhaps inside a quoted field: a row appended after it would continue
// that row, or sit inside its field, and readers would lose it. Before the first append to a
// file in a process, the intake closes such a torn row so that it reads as one bad row (more
// fields than the header: every reader skips it) and the next row starts on its own line.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace nh3::intake {

// Bytes looked at from the end of a file; a torn row longer than this is not expected.
inline constexpr std::size_t ROW_START_WINDOW = 64 * 1024;

struct RowStartMend {
    enum class Kind {
        None,      // the file ends where a row can start
        Append,    // append `text`
        Truncate,  // the file holds only a part of its header line: start it again
    } kind = Kind::None;
    std::string text;
};

// What a file needs, from its last bytes. `from_start`: `tail` is the whole file; otherwise its
// first line end is taken as the end of a row. `columns`: the fields of a whole row.
RowStartMend row_start_mend(std::string_view tail, bool from_start, std::size_t columns);

// Mends the live file in place when it needs it. False when the file could not be read or
// mended; a missing or empty file needs nothing. Opens without blocking and touches only
// regular files.
bool end_where_a_row_can_start(const std::filesystem::path& file, std::size_t columns);

}  // namespace nh3::intake
