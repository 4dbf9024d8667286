#pragma once
// What one reading of a board is. Two rows of a board are the same reading only when the board
// sent it again: the same device time and the same text in every measurement field. A row without
// device time is its own reading unless it is an exact copy of an earlier row, PC time included.
// A reading is known by a 64-bit key of those texts (its board is known apart: the key leaves the
// device id out), and a set of readings received up to a moment by a PC second and the keys of
// the readings of that second.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/table.hpp"

namespace nh3::access {

// The field texts of a row in the order ts_ms, freq_hz, r2_ohm, t_c, rh_pct, p_hpa, vbat, soc
// (a column the file lacks gives the empty text), whether ts_ms holds a number, and the text of
// the PC time as the row holds it.
struct ReadingTexts {
    std::array<std::string_view, 8> fields;
    bool has_device_time = false;
    std::string_view pc_time;
};

// The key of the reading a row holds: equal for copies of one reading, different (but for a
// 64-bit hash collision) for different readings.
std::uint64_t reading_key(const ReadingTexts& texts);

// Each row's key: the keys the live-file reader took from the texts as read, or, for a table made
// otherwise, keys of the texts its values write as.
std::vector<std::uint64_t> row_reading_keys(const Table& table);

// The readings of one board received up to a moment: every row with a PC time before `pc_time`,
// and the rows of that very second whose reading is among `keys` (the rows of the second that
// were there). A reading that arrives later in the same second is not covered.
struct ReceivedUpTo {
    DateTime pc_time = 0;
    std::vector<std::uint64_t> keys;  // sorted, without repeats

    bool covers(DateTime row_pc_time, std::uint64_t key) const;
    // Takes in a row that is now covered as well (a later PC time starts a new second).
    void add(DateTime row_pc_time, std::uint64_t key);
};

// "YYYY-MM-DD HH:MM:SS#<key>,<key>,..." with each key as 16 lower-case hex digits (the PC time
// as pc_time_text writes it: with ".ffffff" when it has a fraction of a second).
std::string received_text(const ReceivedUpTo& mark);
// That text read back; nothing for any other text.
std::optional<ReceivedUpTo> parse_received_text(std::string_view text);

}  // namespace nh3::access
