// The CSV text form of reading tables shared by the view and record files.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "access/csv_text.hpp"

using namespace nh3;

namespace {

using access::Column;
using access::Kind;
using access::Table;

// Builds times and small tables in memory and compares the text made from them byte for byte,
// without touching a file. Single times go through pc_time_text(), while whole tables go through
// append_csv_rows(), which picks columns by name and writes each field by its column's kind.
// Missing values reach it as NaN, as a cleared valid flag or as a column the table lacks, and all
// three must come out as an empty field.
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

// The fraction appears only when it is not zero, and then with six digits, so 7 microseconds give
// ".000007". The 1969 case lies one microsecond before the epoch, where rounding toward zero would
// give the wrong second. Year 999 is padded to four digits.
TEST(CsvText, PcTimes) {
    struct Case {
        access::DateTime t;
        const char* text;
    };
    const std::vector<Case> cases = {
        {access::make_datetime(2025, 3, 14, 9, 26, 53), "2025-03-14 09:26:53"},
        {access::make_datetime(2025, 3, 14, 9, 26, 53, 250000), "2025-03-14 09:26:53.250000"},
        {access::make_datetime(2025, 3, 14, 9, 26, 53, 7), "2025-03-14 09:26:53.000007"},
        {access::make_datetime(2024, 2, 29, 23, 59, 59), "2024-02-29 23:59:59"},
        {access::make_datetime(1970, 1, 1, 0, 0, 0), "1970-01-01 00:00:00"},
        {access::make_datetime(1969, 12, 31, 23, 59, 59, 999999), "1969-12-31 23:59:59.999999"},
        {access::make_datetime(999, 1, 2, 3, 4, 5), "0999-01-02 03:04:05"},
        {access::make_datetime(9999, 12, 31, 23, 59, 59), "9999-12-31 23:59:59"},
    };
    for (const Case& c : cases) EXPECT_EQ(access::pc_time_text(c.t), c.text);
}

TEST(CsvText, LocalDateTimeOfAMoment) {
    // The expected fields come from local_tm() for the same moment, so the test holds in any time
    // zone. Zone offsets are whole seconds, which leaves the 123456 microseconds unchanged.
    auto moment = std::chrono::system_clock::time_point(std::chrono::microseconds(1741944413123456));
    std::tm tm = core::local_tm(moment);
    access::DateTime t = access::local_datetime(moment);
    access::CivilTime c = access::civil_time(t);
    EXPECT_EQ(c.year, tm.tm_year + 1900);
    EXPECT_EQ(c.month, tm.tm_mon + 1);
    EXPECT_EQ(c.day, tm.tm_mday);
    EXPECT_EQ(c.hour, tm.tm_hour);
    EXPECT_EQ(c.minute, tm.tm_min);
    EXPECT_EQ(c.second, tm.tm_sec);
    EXPECT_EQ(c.microsecond, 123456);
}

// Sets no valid flags, so a missing number is given as NaN.
Column real_col(std::string name, std::vector<double> v) {
    Column c;
    c.name = std::move(name);
    c.kind = Kind::Real;
    c.real = std::move(v);
    return c;
}

TEST(CsvText, NumberFieldsByKind) {
    struct Case {
        double value;
        const char* text;
    };
    // The values sit on both sides of each change of form: 0.0001 is written plainly but 1e-05
    // with an exponent, and 9999999999999998.0 plainly but 1.5e+16 with one. Whole numbers keep
    // ".0", and negative zero keeps its sign.
    const std::vector<Case> reals = {
        {987, "987.0"},
        {12.5, "12.5"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e-05, "1e-05"},
        {0.0001, "0.0001"},
        {1.5e16, "1.5e+16"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e100, "1e+100"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {INF, "inf"},
        {-INF, "-inf"},
        {-2.5e-7, "-2.5e-07"},
        {123456.0, "123456.0"},
        {NaN, ""},
    };
    Table t;
    // The row count is a field of its own and has to be set to match the column's length.
    t.rows = reals.size();
    std::vector<double> values;
    for (const Case& c : reals) values.push_back(c.value);
    t.columns.push_back(real_col("x", values));
    std::string out;
    access::append_csv_rows(out, t, {"x"});
    std::string expected;
    for (const Case& c : reals) expected += std::string(c.text) + "\n";
    EXPECT_EQ(out, expected);

    Column ints;
    ints.name = "ts_ms";
    ints.kind = Kind::Integer;
    // The smallest 64-bit value has no positive counterpart, so code that negates before printing
    // would fail on it.
    ints.integer = {987, -5, 0, std::numeric_limits<std::int64_t>::min()};
    Table u;
    u.rows = 4;
    u.columns.push_back(ints);
    // append_csv_rows() adds to the end of the string, so the earlier rows must be cleared first.
    out.clear();
    access::append_csv_rows(out, u, {"ts_ms"});
    EXPECT_EQ(out, "987\n-5\n0\n-9223372036854775808\n");
}

TEST(CsvText, RowsQuotingAndMissingFields) {
    Table t;
    t.rows = 3;
    Column id;
    id.name = "deviceId";
    id.kind = Kind::Text;
    id.text = {"A,1", "say \"hi\"", ""};
    id.valid = {1, 1, 0};
    Column pc;
    pc.name = "t_pc";
    pc.kind = Kind::DateTime;
    // The 0 in the middle is itself a valid time, the start of 1970. Only the flag 0 below it
    // makes the field empty.
    pc.integer = {access::make_datetime(2025, 3, 14, 9, 26, 53), 0, access::make_datetime(2025, 3, 14, 9, 26, 54, 500)};
    pc.valid = {1, 0, 1};
    t.columns = {id, pc, real_col("rh_pct", {45.5, NaN, 40}), real_col("soc", {87, 86, 85})};
    // The table has no ts_ms column, so that place stays empty in each row and the later fields
    // keep their positions.
    const std::vector<std::string> cols = {"deviceId", "t_pc", "ts_ms", "rh_pct", "soc"};

    EXPECT_EQ(access::csv_header(cols), "deviceId,t_pc,ts_ms,rh_pct,soc\n");
    std::string out;
    access::append_csv_rows(out, t, cols);
    EXPECT_EQ(out,
              "\"A,1\",2025-03-14 09:26:53,,45.5,87.0\n"
              "\"say \"\"hi\"\"\",,,,86.0\n"
              ",2025-03-14 09:26:54.000500,,40.0,85.0\n");

    // The list gives row indexes in output order, so row 2 comes before row 0. The columns
    // likewise follow the requested order, and the text already in out is kept.
    std::vector<std::size_t> some = {2, 0};
    out = "keep:";
    access::append_csv_rows(out, t, {"soc", "deviceId"}, &some);
    EXPECT_EQ(out, "keep:85.0,\n87.0,\"A,1\"\n");

    // A quote, a carriage return or a line feed causes quoting; a space or a semicolon does not. A
    // lone quote is doubled and then enclosed, which makes four characters.
    for (const auto& [field, text] : std::vector<std::pair<std::string, std::string>>{
             {"plain", "plain"}, {"a\rb", "\"a\rb\""}, {"a\nb", "\"a\nb\""}, {"\"", "\"\"\"\""}, {"a b;c", "a b;c"}}) {
        std::string f;
        access::append_csv_field(f, field);
        EXPECT_EQ(f, text);
    }
}

}  // namespace
