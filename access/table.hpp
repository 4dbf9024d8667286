#pragma once
// The reading table: ordered rows over named columns, stored by column. Tables are immutable once
// shared; operations build new ones and hand them on by std::shared_ptr<const Table>.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"

namespace nh3::access {

enum class Kind { Text, Integer, Real, DateTime };

// Local wall-clock date-time without zone, microseconds since 1970-01-01T00:00:00 of that
// naive clock (computed from the calendar fields, not through time zones).
using DateTime = std::int64_t;

struct Column {
    std::string name;
    Kind kind = Kind::Real;
    std::vector<std::string> text;      // Kind::Text
    std::vector<std::int64_t> integer;  // Kind::Integer, and Kind::DateTime (microseconds)
    std::vector<double> real;           // Kind::Real; NaN is missing
    std::vector<std::uint8_t> valid;    // Kind::Text and Kind::DateTime: 0 = missing (Integer never missing)
    bool missing(std::size_t row) const;
    double as_double(std::size_t row) const;  // Integer/Real as double; NaN when missing or not numeric
};

struct Table {
    std::vector<Column> columns;
    std::size_t rows = 0;
    // Each row's reading key (access/reading_key.hpp) when its rows came from a live file and
    // kept their keys on the way; empty otherwise.
    std::vector<std::uint64_t> reading_keys;
    const Column* find(std::string_view name) const;
    Column* find(std::string_view name);
    bool empty() const { return rows == 0; }
};

using TablePtr = std::shared_ptr<const Table>;

// Bytes of memory the table's values take (vectors by capacity, the buffers of long strings as the
// C library allocates them); for measuring what the cache holds.
std::size_t heap_bytes(const Table& table);
std::size_t heap_bytes(const std::vector<std::string>& texts);

// A shared empty table without columns.
TablePtr empty_table();

// A column of the given kind holding `rows` missing values (Integer is given as Real, since an
// integer column has no missing values).
Column missing_column(std::string name, Kind kind, std::size_t rows);

// The values at `rows`, in that order.
template <typename T>
std::vector<T> gather(const std::vector<T>& values, const std::vector<std::size_t>& rows) {
    std::vector<T> out;
    out.reserve(rows.size());
    for (std::size_t r : rows) out.push_back(values[r]);
    return out;
}
// The values [first, first + count).
template <typename T>
std::vector<T> slice(const std::vector<T>& values, std::size_t first, std::size_t count) {
    return std::vector<T>(values.begin() + static_cast<std::ptrdiff_t>(first),
                          values.begin() + static_cast<std::ptrdiff_t>(first + count));
}

// A new column holding the values of `column` at `rows`, in that order.
Column gather(const Column& column, const std::vector<std::size_t>& rows);
// A new column holding the values of `column` at [first, first + count).
Column slice(const Column& column, std::size_t first, std::size_t count);
// A new table of `table`'s columns holding the rows at `rows`, in that order.
Table gather(const Table& table, const std::vector<std::size_t>& rows);

// Small numbers naming each row's device id (the text column `deviceId`): 0 up, in the order of
// each id's first row; rows without an id share one. A table without that column is one group.
struct DeviceGroups {
    std::vector<std::uint32_t> of_row;
    std::size_t count = 1;
};
DeviceGroups device_groups(const Table& table);

// The date-time of a calendar date and time of day; no check of the fields.
DateTime make_datetime(int year, int month, int day, int hour, int minute, int second, int microsecond = 0);

struct CivilTime {
    int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0, microsecond = 0;
};
CivilTime civil_time(DateTime t);

// The local wall-clock date-time of a moment.
DateTime local_datetime(core::TimePoint t);

// "YYYY-MM-DDTHH:MM:SS" naming a real date and time; nothing for any other text.
std::optional<DateTime> parse_pc_time_iso(std::string_view text);
// The time of day of such a text, in microseconds since its midnight, its date not looked at.
std::optional<std::int64_t> pc_time_of_day(std::string_view text);

}  // namespace nh3::access
