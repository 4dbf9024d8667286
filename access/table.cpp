/*
 * Stores tables column by column and handles the times in them. A column's kind decides which
 * vectors carry its rows: text with valid flags, integers alone, reals with NaN for missing, or
 * date-times as integers with valid flags. Functions that make or copy columns keep to that
 * pairing, and those that pick rows apply one selection to each vector in use so that rows stay
 * aligned. A date-time is a count of microseconds from 1970-01-01 00:00 on a clock without a zone;
 * parsing, building and splitting share the same calendar arithmetic.
 */
#include "access/table.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace nh3::access {

namespace {
constexpr std::int64_t US_PER_SECOND = 1'000'000;
constexpr std::int64_t US_PER_DAY = 86'400 * US_PER_SECOND;

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so that a leap day falls at the end; January and February
    // belong to the year before. 1970-01-01 becomes year 1969, day 306.
    y -= m <= 2;
    // Division truncates towards zero, so negative years are shifted first to round down: -1 gives
    // (-1 - 399) / 400 = -1.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // (153 * m + 2) / 5 is the number of days before month m counted from March = 0: 0 for March,
    // 31 for April, 61 for May.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 146097 is the days in 400 years, and 719468 moves day zero to 1970-01-01. That date has era
    // 4 and doe 135080: 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be 1 to 12, as it indexes the array unchecked.
    return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

inline int digit(char c) { return static_cast<unsigned char>(c) - '0'; }
// The unsigned cast turns characters below '0' into huge numbers, so one comparison covers both
// ends: '/' gives -1, which wraps and fails.
inline bool is_digit(char c) { return static_cast<unsigned>(digit(c)) < 10; }
}  // namespace

bool Column::missing(std::size_t row) const {
    switch (kind) {
        // Integer columns have no way to mark a gap, which is why missing_column never makes one.
        case Kind::Integer: return false;
        case Kind::Real: return std::isnan(real[row]);
        case Kind::Text:
        case Kind::DateTime: return valid[row] == 0;
    }
    return true;
}

double Column::as_double(std::size_t row) const {
    switch (kind) {
        case Kind::Integer: return static_cast<double>(integer[row]);
        case Kind::Real: return real[row];
        // Text and date-times have no number here; NaN lets callers treat them like a missing
        // value.
        default: return std::numeric_limits<double>::quiet_NaN();
    }
}

// Scans in column order and returns the first match, or null. The pointer goes stale when
// `columns` reallocates.
const Column* Table::find(std::string_view name) const {
    for (const Column& c : columns) {
        if (c.name == name) return &c;
    }
    return nullptr;
}

Column* Table::find(std::string_view name) {
    for (Column& c : columns) {
        if (c.name == name) return &c;
    }
    return nullptr;
}

std::size_t heap_bytes(const std::vector<std::string>& texts) {
    std::size_t bytes = texts.capacity() * sizeof(std::string);
    // An empty string's capacity is what fits inside the object itself; only strings with more own
    // a heap block. For a capacity of 30 the sum below is 30 + 24 = 54, cut to a multiple of 16:
    // 48 bytes.
    const std::size_t inline_room = std::string().capacity();
    for (const std::string& s : texts) {
        // A string longer than its inline room holds a heap block: size + 1, plus the allocator's
        // 8-byte header, rounded up to 16, at least 32 bytes (the C library's chunks).
        if (s.capacity() > inline_room)
            bytes += std::max<std::size_t>(32, (s.capacity() + 1 + 8 + 15) & ~std::size_t{15});
    }
    return bytes;
}

std::size_t heap_bytes(const Table& table) {
    // Counts capacity rather than size, so reserved but unused room is included. Heap blocks of
    // the column names are not.
    std::size_t bytes =
        table.columns.capacity() * sizeof(Column) + table.reading_keys.capacity() * sizeof(std::uint64_t);
    for (const Column& c : table.columns) {
        bytes += heap_bytes(c.text) + c.integer.capacity() * sizeof(std::int64_t) + c.real.capacity() * sizeof(double) +
                 c.valid.capacity();
    }
    return bytes;
}

TablePtr empty_table() {
    // One shared instance, built at the first call; it is const, so callers can hold it together.
    static const TablePtr empty = std::make_shared<const Table>();
    return empty;
}

Column missing_column(std::string name, Kind kind, std::size_t rows) {
    Column c;
    c.name = std::move(name);
    // Integers cannot be marked missing, so a request for an Integer column of 3 rows returns a
    // Real one with three NaN. Callers must read the kind from the result.
    c.kind = kind == Kind::Integer ? Kind::Real : kind;
    switch (c.kind) {
        case Kind::Real: c.real.assign(rows, std::numeric_limits<double>::quiet_NaN()); break;
        case Kind::Text:
            c.text.resize(rows);
            c.valid.assign(rows, 0);
            break;
        case Kind::DateTime:
            c.integer.assign(rows, 0);
            c.valid.assign(rows, 0);
            break;
        // Not reached after the change of kind above; it completes the switch.
        case Kind::Integer: break;
    }
    return c;
}

namespace {
// A column of `column`'s name and kind whose value vectors are picked out of its own by `pick`.
template <typename Pick>
Column picked(const Column& column, Pick pick) {
    // `pick` is called with vectors of different element types, so it has to be generic, and it
    // must choose the same rows each time.
    Column c;
    c.name = column.name;
    c.kind = column.kind;
    switch (column.kind) {
        case Kind::Text: c.text = pick(column.text); break;
        case Kind::Integer:
        case Kind::DateTime: c.integer = pick(column.integer); break;
        case Kind::Real: c.real = pick(column.real); break;
    }
    // Text and date-times lean on `valid` to tell missing rows, so it is picked along with the
    // values.
    if (column.kind == Kind::Text || column.kind == Kind::DateTime) c.valid = pick(column.valid);
    return c;
}
}  // namespace

Column gather(const Column& column, const std::vector<std::size_t>& rows) {
    // The inner call is the overload for plain vectors, not this function again.
    return picked(column, [&](const auto& values) { return gather(values, rows); });
}

Column slice(const Column& column, std::size_t first, std::size_t count) {
    return picked(column, [&](const auto& values) { return slice(values, first, count); });
}

Table gather(const Table& table, const std::vector<std::size_t>& rows) {
    Table out;
    // Set from the selection rather than from a column, so it also holds for a table without
    // columns.
    out.rows = rows.size();
    out.columns.reserve(table.columns.size());
    for (const Column& c : table.columns) out.columns.push_back(gather(c, rows));
    // Keys are carried over only when there is one per row; otherwise they stay empty, as indexing
    // them by row would be wrong.
    if (table.reading_keys.size() == table.rows) out.reading_keys = gather(table.reading_keys, rows);
    return out;
}

// Numbers groups in order of first appearance, and rows without an id share one group of their
// own: ids B, A, missing, B give 0, 1, 2, 0 and a count of 3.
DeviceGroups device_groups(const Table& table) {
    DeviceGroups groups;
    groups.of_row.assign(table.rows, 0);
    const Column* ids = table.find("deviceId");
    // Without a text deviceId column the rows stay in group 0, as filled in above.
    if (ids == nullptr || ids->kind != Kind::Text || table.rows == 0) return groups;
    // The keys are views into the id column, so its strings must stay put while this runs.
    std::unordered_map<std::string_view, std::uint32_t> seen;
    std::optional<std::uint32_t> missing_group;
    std::uint32_t count = 0;
    // A live file is mostly long runs of one id: a row like the one before needs no look-up.
    std::string_view last;
    // Being empty marks that no id has been seen yet; an empty `last` alone could not be told from
    // a row whose id is the empty string.
    std::optional<std::uint32_t> last_group;
    for (std::size_t r = 0; r < table.rows; ++r) {
        if (!ids->valid[r]) {
            if (!missing_group) missing_group = count++;
            groups.of_row[r] = *missing_group;
            continue;
        }
        std::string_view id = ids->text[r];
        if (!last_group || id != last) {
            // emplace leaves a known id's number as it is, so a new number is used up only when
            // the id was added.
            auto [it, added] = seen.emplace(id, count);
            if (added) ++count;
            last = id;
            last_group = it->second;
        }
        groups.of_row[r] = *last_group;
    }
    groups.count = count;
    return groups;
}

// Does not check its parts; callers pass a valid date and time. 1970-01-02 01:00:00 gives 90,000
// seconds, or 90,000,000,000.
DateTime make_datetime(int year, int month, int day, int hour, int minute, int second, int microsecond) {
    return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * US_PER_DAY +
           ((static_cast<std::int64_t>(hour) * 60 + minute) * 60 + second) * US_PER_SECOND + microsecond;
}

CivilTime civil_time(DateTime t) {
    std::int64_t days = t / US_PER_DAY;
    std::int64_t rest = t % US_PER_DAY;
    // Before 1970 the remainder is negative, so a day is borrowed: -1 becomes day -1 with
    // 86,399,999,999 left, which is 1969-12-31 23:59:59.999999.
    if (rest < 0) {
        rest += US_PER_DAY;
        --days;
    }
    // Civil date from days since 1970-01-01 (proleptic Gregorian).
    std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days gathered so far, so that dividing by 365 gives the year within the
    // 400-year era, 0 to 399.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // The month counted from March = 0, undoing the formula in days_from_civil: day 306 gives 1532
    // / 153 = 10, which is January, and the day comes out as 306 - 306 + 1 = 1.
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    CivilTime c;
    // January and February were counted with the year before, so they get it back here.
    c.year = static_cast<int>(y + (m <= 2));
    c.month = static_cast<int>(m);
    c.day = static_cast<int>(d);
    std::int64_t seconds = rest / US_PER_SECOND;
    c.microsecond = static_cast<int>(rest % US_PER_SECOND);
    c.hour = static_cast<int>(seconds / 3600);
    c.minute = static_cast<int>(seconds / 60 % 60);
    c.second = static_cast<int>(seconds % 60);
    return c;
}

DateTime local_datetime(core::TimePoint t) {
    std::tm tm = core::local_tm(t);
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count() % US_PER_SECOND;
    // The remainder is negative for times before 1970; adding a second brings it into 0 to
    // 999,999.
    if (us < 0) us += US_PER_SECOND;
    return make_datetime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                         static_cast<int>(us));
}

std::optional<std::int64_t> pc_time_of_day(std::string_view s) {
    // THH:MM:SS at 10, optionally followed by a fraction of 1 to 6 digits (foreign files).
    if (s.size() < 19) return std::nullopt;
    // Only positions from 10 on are looked at; the date in front is left to the caller.
    for (std::size_t i : {11u, 12u, 14u, 15u, 17u, 18u}) {
        if (!is_digit(s[i])) return std::nullopt;
    }
    if (s[10] != 'T' || s[13] != ':' || s[16] != ':') return std::nullopt;
    auto two = [&](std::size_t i) { return digit(s[i]) * 10 + digit(s[i + 1]); };
    const int hour = two(11), minute = two(14), second = two(17);
    // Hour 24 and second 60 are refused.
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    std::int64_t micro = 0;
    if (s.size() > 19) {
        std::size_t n = s.size() - 20;
        // A bare point without digits has n = 0 and fails, and so does a zone suffix such as Z at
        // position 19.
        if (s[19] != '.' || n < 1 || n > 6) return std::nullopt;
        for (std::size_t i = 20; i < s.size(); ++i) {
            if (!is_digit(s[i])) return std::nullopt;
            micro = micro * 10 + digit(s[i]);
        }
        // Scales the digits read to microseconds: ".5" reads as 5 and takes five more zeros,
        // giving 500,000.
        for (std::size_t i = n; i < 6; ++i) micro *= 10;
    }
    return ((static_cast<std::int64_t>(hour) * 60 + minute) * 60 + second) * US_PER_SECOND + micro;
}

std::optional<DateTime> parse_pc_time_iso(std::string_view s) {
    // YYYY-MM-DD, then the time of day.
    if (s.size() < 19) return std::nullopt;
    for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u}) {
        if (!is_digit(s[i])) return std::nullopt;
    }
    if (s[4] != '-' || s[7] != '-') return std::nullopt;
    auto two = [&](std::size_t i) { return digit(s[i]) * 10 + digit(s[i + 1]); };
    const int year = two(0) * 100 + two(2), month = two(5), day = two(8);
    // The month is tested before days_in_month uses it as an index. Year 0000 is refused.
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
    // Takes the whole string, since it looks for the time at fixed positions after the date.
    const std::optional<std::int64_t> time = pc_time_of_day(s);
    if (!time) return std::nullopt;
    return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * US_PER_DAY + *time;
}

}  // namespace nh3::access
