// Time window and clear mark, moving means, decimation and the even-spread selection.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "access/shaping.hpp"

using namespace nh3;

namespace {

using access::Column;
using access::DateTime;
using access::Kind;
using access::Table;
using access::TablePtr;

// Builds small tables in memory, passes them through the access shaping functions and compares
// what comes back with results worked out by hand or by a slower, plainer calculation. Most tables
// carry a `seq` column numbering the input rows, so a test can read off which rows survived and in
// what order. Where a call has nothing to change, the tests compare table pointers, not contents:
// the input table itself has to come back. The window tests run under a fixed clock; the others
// take their times, if they have any, from small fixed numbers.
const double NaN = std::numeric_limits<double>::quiet_NaN();
// DateTime values count microseconds, so MINUTE is 60,000,000 and an offset of 1 in the window
// tests is one microsecond, the smallest step past an edge.
constexpr std::int64_t SECOND = 1000000;
constexpr std::int64_t MINUTE = 60 * SECOND;

Column text_col(std::string name, std::vector<std::string> values) {
    Column c;
    c.name = std::move(name);
    c.kind = Kind::Text;
    // The size has to be read here, before `values` is moved from.
    c.valid.assign(values.size(), 1);
    c.text = std::move(values);
    return c;
}

// The `valid` marks stay empty, and the tests rely on such a column being read as fully present:
// in ClearMark a device time of -1 is an ordinary number that passes a mark of -5.
Column int_col(std::string name, std::vector<std::int64_t> values) {
    Column c;
    c.name = std::move(name);
    c.kind = Kind::Integer;
    c.integer = std::move(values);
    return c;
}

// A gap in a real column is written as NaN in the values themselves, so no `valid` marks are set
// here.
Column real_col(std::string name, std::vector<double> values) {
    Column c;
    c.name = std::move(name);
    c.kind = Kind::Real;
    c.real = std::move(values);
    return c;
}

// PC times; `missing` marks rows without one.
Column pc_col(std::vector<DateTime> values, std::vector<std::uint8_t> valid = {}) {
    Column c;
    c.name = "t_pc";
    c.kind = Kind::DateTime;
    // An empty list means that each row has a time. A list given by the caller needs one entry per
    // value, with 0 for a row without a time; the lengths are not compared.
    if (valid.empty()) valid.assign(values.size(), 1);
    c.valid = std::move(valid);
    c.integer = std::move(values);
    return c;
}

TablePtr make(std::vector<Column> columns) {
    auto t = std::make_shared<Table>();
    // The row count comes from the first column alone, so callers must pass at least one column
    // and give all columns the same length. Integer and date-time columns share the `integer`
    // storage, hence the last branch. This must run before `columns` is moved into the table.
    t->rows = columns.front().kind == Kind::Text   ? columns.front().text.size()
              : columns.front().kind == Kind::Real ? columns.front().real.size()
                                                   : columns.front().integer.size();
    t->columns = std::move(columns);
    return t;
}

// The table's `seq` values: which input rows came back, in order.
std::vector<std::int64_t> seq(const TablePtr& t) {
    // A table without `seq` gives an empty list, the same as a table with no rows left, so an
    // expected empty result does not tell the two apart.
    const Column* c = t->find("seq");
    return c ? c->integer : std::vector<std::int64_t>{};
}

// A table of n rows of one board, seq 0..n-1.
TablePtr board_rows(std::size_t n, const std::string& id = "A") {
    std::vector<std::int64_t> s(n);
    std::vector<DateTime> pc(n);
    for (std::size_t i = 0; i < n; ++i) {
        s[i] = static_cast<std::int64_t>(i);
        // Times start at zero and rise by a second per row, far from the fixed moment of the
        // window tests; these rows suit the selection tests, which look at position and not at
        // age.
        pc[i] = static_cast<DateTime>(i) * SECOND;
    }
    return make({int_col("seq", s), pc_col(pc), text_col("deviceId", std::vector<std::string>(n, id))});
}

std::vector<std::size_t> all_but(std::size_t n, std::vector<std::size_t> gone) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < n; ++i) {
        // Positions in `gone` at or beyond n have no effect. The search is linear, which is fine
        // for the one or two positions the tests leave out.
        if (std::find(gone.begin(), gone.end(), i) == gone.end()) out.push_back(i);
    }
    return out;
}

// ---- even-spread selection ---------------------------------------------------------------------

TEST(EvenSpread, ExamplesWithTarget3000) {
    // Position i is i * (n - 1) / (target - 1) rounded down. For 3001 rows that is i + i/2999,
    // which stays at i until the last step, where it jumps from 2998 to 3000 and so skips 2999.
    // For 3002 rows the extra part is 2i/2999: it first reaches 1 at i = 1500, skipping 1500, and
    // reaches 2 at i = 2999, skipping 3000.
    EXPECT_EQ(access::even_spread_positions(3001, 3000), all_but(3001, {2999}));
    EXPECT_EQ(access::even_spread_positions(3002, 3000), all_but(3002, {1500, 3000}));
    std::vector<std::size_t> evens;
    // For 6000 rows the position is 2i + i/2999, so even numbers run up to 5996 at i = 2998 and
    // the last step lands on 5999, not 5998.
    for (std::size_t i = 0; i <= 5996; i += 2) evens.push_back(i);
    evens.push_back(5999);
    EXPECT_EQ(access::even_spread_positions(6000, 3000), evens);
    auto p = access::even_spread_positions(100000, 3000);
    ASSERT_EQ(p.size(), 3000u);
    // The step is 99999/2999, about 33.344, so the third step gives 100.03 and the gap there is 34
    // where the two before it were 33.
    EXPECT_EQ(std::vector<std::size_t>(p.begin(), p.begin() + 5), (std::vector<std::size_t>{0, 33, 66, 100, 133}));
    EXPECT_EQ(std::vector<std::size_t>(p.end() - 3, p.end()), (std::vector<std::size_t>{99932, 99965, 99999}));
}

TEST(EvenSpread, ExactPositionsForManySizes) {
    for (std::size_t n :
         std::initializer_list<std::size_t>{3001, 3002, 4999, 5000, 6000, 6001, 9000, 12345, 100000, 2600000}) {
        auto p = access::even_spread_positions(n, 3000);
        ASSERT_EQ(p.size(), 3000u) << n;
        EXPECT_EQ(p.front(), 0u);
        EXPECT_EQ(p.back(), n - 1);
        // The double-step form gives the same positions for this target.
        double step = static_cast<double>(n - 1) / 2999.0;
        for (std::size_t i = 0; i < 3000; ++i) {
            // The last position is set outright, because the rounded step times 2999 could come
            // out just under n - 1 and the cast would then cut it to n - 2.
            std::size_t expect = i == 2999 ? n - 1 : static_cast<std::size_t>(step * static_cast<double>(i));
            ASSERT_EQ(p[i], expect) << "n=" << n << " i=" << i;
            if (i > 0) {
                // Strictly rising positions mean no row is picked twice. That holds because each n
                // here is above the target, which makes the step larger than 1.
                ASSERT_LT(p[i - 1], p[i]);
            }
        }
    }
    // Small targets check the two ends; with a target of 2 the ends are the whole selection.
    for (std::size_t t : std::initializer_list<std::size_t>{2, 3, 7}) {
        auto p = access::even_spread_positions(10, t);
        ASSERT_EQ(p.size(), t);
        EXPECT_EQ(p.front(), 0u);
        EXPECT_EQ(p.back(), 9u);
    }
    // Products beyond 64 bits still exact: 3 * (2^63 - 1) / 4 = 3 * 2^61 - 0.75.
    std::size_t huge = std::size_t{1} << 63;
    auto p = access::even_spread_positions(huge, 5);
    // The product 3 * (2^63 - 1) does not fit in 64 bits, and a double would round the quotient up
    // to 3 * 2^61. The -1 therefore fails for either shortcut. Only five positions are asked for,
    // so the huge n costs no memory.
    EXPECT_EQ(p[3], 3 * (std::size_t{1} << 61) - 1);
    EXPECT_EQ(p.back(), huge - 1);
}

TEST(EvenSpread, BoardTabForm) {
    struct Case {
        std::size_t n;
        std::vector<std::size_t> kept;
    };
    const std::vector<Case> cases = {
        {3000, all_but(3000, {})},
        {3001, all_but(3001, {2999})},
        {3002, all_but(3002, {1500, 3000})},
        {6000, access::even_spread_positions(6000, 3000)},
    };
    for (const Case& c : cases) {
        TablePtr t = board_rows(c.n);
        TablePtr out = access::even_spread_rows(t);
        auto s = seq(out);
        // `seq` equals the row number in these tables, so the values that come back can be
        // compared directly with the selected positions.
        EXPECT_EQ(std::vector<std::size_t>(s.begin(), s.end()), c.kept) << c.n;
        if (c.n <= 3000) {
            EXPECT_EQ(out, t) << "same table when nothing is cut";
        }
    }
    // No t_pc test and no grouping: two interleaved boards are cut as one table.
    TablePtr t = make({int_col("seq", {0, 1, 2, 3, 4}), text_col("deviceId", {"A", "B", "A", "B", "A"})});
    // Five rows cut to three give positions 0, 4/2 = 2 and 4. A cut per board would have kept all
    // five, since A has three rows and B two.
    EXPECT_EQ(seq(access::even_spread_rows(t, 3)), (std::vector<std::int64_t>{0, 2, 4}));
}

// ---- decimation --------------------------------------------------------------------------------

TEST(Decimate, PerBoardWithGrouping) {
    // Boards A (5000 rows) and B (100 rows) interleaved at the start.
    std::vector<std::int64_t> s;
    std::vector<DateTime> pc;
    std::vector<std::string> ids;
    for (int i = 0; i < 5100; ++i) {
        s.push_back(i);
        pc.push_back(i * SECOND);
        // Odd rows below 200 go to B, which makes 100 of them, and the other 5000 go to A.
        ids.push_back(i % 2 == 1 && i < 200 ? "B" : "A");
    }
    TablePtr t = make({int_col("seq", s), pc_col(pc), text_col("deviceId", ids)});
    TablePtr out = access::decimate_per_device(t);
    // A is cut to 3000 rows and B keeps its 100, as the limit applies to each board and not to the
    // table.
    ASSERT_EQ(out->rows, 3100u);
    std::vector<std::int64_t> a_rows, expected;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (ids[i] == "A") a_rows.push_back(s[i]);
    }
    // The positions count within A's own rows, so they go through `a_rows` to become `seq` values.
    // A's block comes first because its first row is the first of the table.
    for (std::size_t p : access::even_spread_positions(5000, 3000)) expected.push_back(a_rows[p]);
    for (int i = 1; i < 200; i += 2) expected.push_back(i);
    EXPECT_EQ(seq(out), expected);
    EXPECT_EQ(out->find("deviceId")->text[2999], "A");
    EXPECT_EQ(out->find("deviceId")->text[3000], "B");
}

TEST(Decimate, UncutTables) {
    TablePtr small = board_rows(3000);
    EXPECT_EQ(access::decimate_per_device(small), small);
    // 5000 rows of one board would be cut if they had PC times; without a `t_pc` column the table
    // comes back as it is.
    TablePtr no_pc = make({int_col("seq", std::vector<std::int64_t>(5000, 1)),
                           text_col("deviceId", std::vector<std::string>(5000, "A"))});
    EXPECT_EQ(access::decimate_per_device(no_pc), no_pc);
    TablePtr empty = std::make_shared<Table>();
    EXPECT_EQ(access::decimate_per_device(empty), empty);
    // Interleaved boards come back grouped even when nothing is cut.
    TablePtr mixed =
        make({int_col("seq", {0, 1, 2, 3}), pc_col({0, 1, 2, 3}), text_col("deviceId", {"A", "B", "A", "B"})});
    EXPECT_EQ(seq(access::decimate_per_device(mixed)), (std::vector<std::int64_t>{0, 2, 1, 3}));
}

// ---- window and clear mark ---------------------------------------------------------------------

class Window : public ::testing::Test {
protected:
    // A fixed moment; rows are placed relative to its local date-time.
    std::chrono::system_clock::time_point moment{std::chrono::seconds(1741944413)};
    // The override reads `moment` through `this`, so `moment` has to stay declared above it and be
    // set first. As a member it lasts for the whole test and ends with the fixture.
    core::ClockOverride clock{[this] { return moment; }};
    // Taken as local time, so its value depends on the machine's time zone. Rows are placed by
    // offset from it, which keeps the expected results the same in any zone.
    DateTime now = access::local_datetime(moment);
};

TEST_F(Window, LengthAndFutureRows) {
    // seq: offsets from now.
    std::vector<std::int64_t> offsets = {
        -3 * MINUTE - 1, -3 * MINUTE, -2 * MINUTE - 1, -2 * MINUTE, -MINUTE - 1, -MINUTE, -1, 0, 5 * MINUTE, 0};
    std::vector<DateTime> pc;
    for (auto o : offsets) pc.push_back(now + o);
    std::vector<std::uint8_t> valid(offsets.size(), 1);
    valid.back() = 0;  // a row without PC time
    std::vector<std::int64_t> s;
    for (std::size_t i = 0; i < offsets.size(); ++i) s.push_back(static_cast<std::int64_t>(i));
    TablePtr t = make({int_col("seq", s), pc_col(pc, valid)});
    struct Case {
        double minutes;
        std::vector<std::int64_t> kept;
    };
    // The shortest window is one minute, which 0, negative, fractional and NaN lengths all fall
    // back to. Longer ones drop the fraction: 2.7 acts as 2, keeping row 3 at exactly two minutes
    // but not row 2, a microsecond older. Rows ahead of now stay, and the last row, without a PC
    // time, goes even at 1e300, a length that must not overflow.
    const std::vector<Case> cases = {
        {0, {5, 6, 7, 8}},         {-5, {5, 6, 7, 8}},
        {0.5, {5, 6, 7, 8}},       {1, {5, 6, 7, 8}},
        {2.7, {3, 4, 5, 6, 7, 8}}, {3, {1, 2, 3, 4, 5, 6, 7, 8}},
        {NaN, {5, 6, 7, 8}},       {1e300, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(seq(access::live_window_filter(t, c.minutes, std::nullopt)), c.kept) << c.minutes;
    }
}

TEST_F(Window, ClearMark) {
    // The PC times all equal now, so the ten-minute window keeps everything and the mark alone
    // decides.
    TablePtr ints = make({int_col("seq", {0, 1, 2, 3, 4}), pc_col(std::vector<DateTime>(5, now)),
                          int_col("ts_ms", {-1, 0, 1, 500, 501})});
    TablePtr reals = make({int_col("seq", {0, 1, 2, 3, 4}), pc_col(std::vector<DateTime>(5, now)),
                           real_col("ts_ms", {NaN, 0.0, 0.5, 500.0, 500.25})});
    struct Case {
        const TablePtr* table;
        std::optional<std::int64_t> mark;
        std::vector<std::int64_t> kept;
    };
    // A row stays only when its device time is greater than the mark: 500 hides 500 but not 501.
    // Real times are compared with their fraction, so 0.5 passes a mark of 0 and 500.25 passes
    // 500.
    const std::vector<Case> cases = {
        {&ints, std::nullopt, {0, 1, 2, 3, 4}},
        {&ints, 0, {2, 3, 4}},
        {&ints, 500, {4}},
        {&ints, -5, {0, 1, 2, 3, 4}},
        {&reals, 0, {2, 3, 4}},  // missing device time goes
        {&reals, 500, {4}},
        {&reals, std::numeric_limits<std::int64_t>::max(), {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(seq(access::live_window_filter(*c.table, 10, c.mark)), c.kept)
            << (c.mark ? std::to_string(*c.mark) : "none");
    }
    // Without a ts_ms column the mark is not applied.
    TablePtr no_ts = make({int_col("seq", {0, 1}), pc_col({now, now})});
    EXPECT_EQ(access::live_window_filter(no_ts, 10, 0), no_ts);
}

TEST_F(Window, UnchangedTablesComeBackThemselves) {
    // The second row lies a minute ahead of now, so this also covers a future row that leaves the
    // table uncut.
    TablePtr t = make({int_col("seq", {0, 1}), pc_col({now, now + MINUTE})});
    EXPECT_EQ(access::live_window_filter(t, 30, std::nullopt), t);
    TablePtr empty = std::make_shared<Table>();
    EXPECT_EQ(access::live_window_filter(empty, 30, 5), empty);
    // Without a t_pc column there is no window.
    TablePtr no_pc = make({int_col("seq", {0, 1})});
    EXPECT_EQ(access::live_window_filter(no_pc, 1, std::nullopt), no_pc);
    // Rows only removed: the kinds stay.
    TablePtr mixed = make({int_col("seq", {0, 1}), pc_col({now - 10 * MINUTE, now}), int_col("ts_ms", {1, 2})});
    TablePtr out = access::live_window_filter(mixed, 5, std::nullopt);
    EXPECT_EQ(seq(out), (std::vector<std::int64_t>{1}));
    EXPECT_EQ(out->find("ts_ms")->kind, Kind::Integer);
    EXPECT_EQ(out->find("t_pc")->kind, Kind::DateTime);
}

// ---- smoothing ---------------------------------------------------------------------------------

TEST(Smooth, MovingMeans) {
    struct Case {
        const char* name;
        long long points;
        std::vector<double> in;
        std::vector<double> out;  // NaN for missing
    };
    // Each mean covers the row and the ones before it, divided by the number of present values:
    // for NaN, 4, 6 over three points the last is 10/2 = 5. A gap is filled when its window still
    // holds a value. In the infinities case the last window no longer holds the positive one and
    // must give -INFINITY, which a plain running sum stuck at NaN could not do.
    const std::vector<Case> cases = {
        {"two points", 2, {1, 2, 4, 8}, {1, 1.5, 3, 6}},
        {"window shorter at the start", 3, {3, 6, 9, 12}, {3, 4.5, 6, 9}},
        {"missing values count for the window but add nothing", 3, {NaN, 4, 6, 8}, {NaN, 4, 5, 6}},
        {"a window of only missing values", 2, {1, NaN, NaN, 3}, {1, 1, NaN, 3}},
        {"more points than rows", 50, {2, 4, 6}, {2, 3, 4}},
        {"infinities", 2, {1, INFINITY, -INFINITY, 1}, {1, INFINITY, NaN, -INFINITY}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TablePtr t = make({real_col("vbat", c.in), text_col("deviceId", std::vector<std::string>(c.in.size(), "A"))});
        TablePtr s = access::smooth_points(t, c.points, access::SMOOTHED_COLUMNS);
        const Column* v = s->find("vbat");
        // Stops the case on a length mismatch, since the loop below indexes both lists.
        ASSERT_EQ(v->real.size(), c.out.size());
        for (std::size_t i = 0; i < c.out.size(); ++i) {
            // NaN is unequal to itself, so a missing result needs its own test.
            if (std::isnan(c.out[i])) {
                EXPECT_TRUE(std::isnan(v->real[i])) << i;
            } else {
                EXPECT_EQ(v->real[i], c.out[i]) << i;
            }
        }
    }
}

TEST(Smooth, EqualValuesGiveExactlyThatValue) {
    for (double x : {0.1, 0.7, 1e-300, 123456.789, -3.3}) {
        std::vector<double> in(25, x);
        // With 20 points the gap is inside the windows of rows 4 to 22 and has left by row 23, so
        // the divisor changes along the way. Adding 0.1 repeatedly and dividing can miss 0.1 in
        // the last digit, which the exact comparison would catch.
        in[3] = NaN;
        TablePtr t = make({real_col("t_c", in), text_col("deviceId", std::vector<std::string>(in.size(), "A"))});
        TablePtr s = access::smooth_points(t, 20, {"t_c"});
        const Column* c = s->find("t_c");
        for (std::size_t i = 0; i < in.size(); ++i) {
            if (i != 3) {
                EXPECT_EQ(c->real[i], x) << x << " at " << i;
            }
        }
    }
}

TEST(Smooth, KindsColumnsAndGrouping) {
    // Boards A and B alternate, A first.
    TablePtr t = make({int_col("seq", {0, 1, 2, 3, 4, 5}), text_col("deviceId", {"A", "B", "A", "B", "A", "B"}),
                       int_col("soc", {10, 20, 30, 40, 50, 60}), int_col("ts_ms", {1, 2, 3, 4, 5, 6}),
                       real_col("r2_ohm", {1, 2, 3, 4, 5, 6})});
    TablePtr s = access::smooth_points(t, 2, {"soc", "r2_ohm", "absent"});
    EXPECT_EQ(seq(s), (std::vector<std::int64_t>{0, 2, 4, 1, 3, 5}));
    EXPECT_EQ(s->find("soc")->kind, Kind::Real);
    // Means run within a board: A's 10, 30, 50 give 10, 20, 40 and B's 20, 40, 60 give 20, 30, 50.
    // Across boards the second row would have mixed 10 with 20. The column turns real since means
    // need not be whole, and the name `absent` is passed over.
    EXPECT_EQ(s->find("soc")->real, (std::vector<double>{10, 20, 40, 20, 30, 50}));
    EXPECT_EQ(s->find("r2_ohm")->real, (std::vector<double>{1, 2, 4, 2, 3, 5}));
    EXPECT_EQ(s->find("ts_ms")->kind, Kind::Integer) << "columns not named stay as they are";
    EXPECT_EQ(s->find("ts_ms")->integer, (std::vector<std::int64_t>{1, 3, 5, 2, 4, 6}));
    EXPECT_EQ(s->find("deviceId")->text, (std::vector<std::string>{"A", "A", "A", "B", "B", "B"}));

    // One point or fewer means no smoothing, and then the rows are not grouped by board either:
    // the interleaved table itself comes back.
    for (long long off : {1LL, 0LL, -4LL}) {
        EXPECT_EQ(access::smooth_points(t, off, {"soc"}), t) << off;
    }
    TablePtr empty = std::make_shared<Table>();
    EXPECT_EQ(access::smooth_points(empty, 5, {"soc"}), empty);
}

// Trailing means made in one pass against the afresh sums of every window: the same numbers for
// the widths the page offers (and any window that reaches back to the first row), the same to the
// last few digits for wide windows, and wide windows cost one pass whatever the width.
TEST(Smooth, OnePassMeansMatchTheWindowByWindowSums) {
    // A fixed seed gives the same values on each run, so a failure can be repeated.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> value(-500, 500);
    std::vector<double> v(5000);
    for (std::size_t i = 0; i < v.size(); ++i) {
        v[i] = i % 17 == 0 ? NaN : (i % 11 < 3 ? 42.5 : value(rng));  // gaps and runs of equal values
    }
    // Windows that hold this row have an infinite mean, and those that have moved past it must be
    // finite and accurate again.
    v[1234] = INFINITY;
    std::vector<std::size_t> all(v.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    auto at = [&](std::size_t k) { return v[k]; };
    auto reference = [&](std::size_t j, long long points) {
        // Testing before subtracting keeps the unsigned result from wrapping near the start. With
        // 5 points, row 10 starts at 6 and row 3 starts at 0; both ends of the range are included.
        std::size_t first = j + 1 > static_cast<std::size_t>(points) ? j + 1 - static_cast<std::size_t>(points) : 0;
        return access::window_mean(v.data(), first, j);
    };
    struct Case {
        long long points;
        bool exact;
    };
    // Widths up to 64 must match to the bit, and 65 is the first that need not. At 5000 and above
    // each window begins at row 0, so equality is asked for again, while at 4999 the last row's
    // window begins at row 1.
    for (Case c : {Case{2, true}, Case{5, true}, Case{20, true}, Case{64, true}, Case{65, false}, Case{1000, false},
                   Case{4999, false}, Case{5000, true}, Case{1000000000, true}}) {
        SCOPED_TRACE(c.points);
        std::vector<double> out;
        access::trailing_means_at(at, v.size(), c.points, all, out);
        for (std::size_t j = 0; j < v.size(); ++j) {
            double want = reference(j, c.points);
            if (std::isnan(want) || std::isinf(want)) {
                // Infinite and missing means are settled first, because the difference of two
                // equal infinities is NaN and would fail the tolerance test below.
                ASSERT_TRUE(std::isnan(want) ? std::isnan(out[j]) : out[j] == want) << j;
            } else if (c.exact) {
                ASSERT_EQ(out[j], want) << j;
            } else {
                // The tolerance is relative for means above 1 in size and a flat 1e-9 below that,
                // so a mean close to zero does not demand impossible accuracy.
                ASSERT_NEAR(out[j], want, 1e-9 * std::max(1.0, std::fabs(want))) << j;
            }
        }
    }
    // Runs of equal values give exactly that value in the one-pass form too.
    std::vector<double> same(3000, 0.1);
    same[7] = NaN;
    std::vector<double> out;
    std::vector<std::size_t> rows(same.size());
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = i;
    // A width of 500 is well past 64, and the gap at row 7 drops out of the window at row 507, so
    // values both enter and leave the sum for most of the run.
    access::trailing_means_at([&](std::size_t k) { return same[k]; }, same.size(), 500, rows, out);
    for (std::size_t j = 0; j < same.size(); ++j) {
        if (j != 7) {
            ASSERT_EQ(out[j], 0.1) << j;
        }
    }
}

}  // namespace
