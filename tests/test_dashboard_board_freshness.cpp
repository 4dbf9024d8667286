// A board's own freshness on its card (the age of its latest reading, the colour of that age and
// the board's status), and where a board chart's line breaks for a pause in the readings.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "access/table.hpp"
#include "dashboard/chart_gaps.hpp"
#include "dashboard/freshness.hpp"

using namespace nh3;

namespace {

using nh3::access::Column;
using nh3::access::DateTime;
using nh3::access::Kind;
using nh3::access::Table;
using nlohmann::json;

constexpr DateTime S = 1'000'000;  // one second in date-time units
const DateTime NOW = nh3::access::make_datetime(2026, 3, 14, 9, 26, 53);

TEST(BoardFreshness, AgeTextColourAndStatusByTheLinkStateBounds) {
    struct Case {
        std::optional<DateTime> latest;
        const char* line;
        const char* colour;
        const char* emoji;
        const char* status;
    };
    const char* green = "\U0001F7E2";
    const char* orange = "\U0001F7E0";
    const char* red = "\U0001F534";
    const Case cases[] = {
        {std::nullopt, "aucune mesure", "#98a6bd", red, "offline"},
        {NOW, "derni\u00e8re mesure il y a 0s", "#2a9d8f", green, "live"},
        {NOW - 15 * S, "derni\u00e8re mesure il y a 15s", "#2a9d8f", green, "live"},
        {NOW - 15 * S - 900'000, "derni\u00e8re mesure il y a 15s", "#2a9d8f", green, "live"},  // 15.9 s counts 15
        {NOW - 16 * S, "derni\u00e8re mesure il y a 16s", "#f59e0b", orange, "late 16s"},
        {NOW - 30 * S, "derni\u00e8re mesure il y a 30s", "#f59e0b", orange, "late 30s"},
        {NOW - 31 * S, "derni\u00e8re mesure il y a 31s", "#e92e3d", red, "offline 31s"},
        {NOW - 5400 * S, "derni\u00e8re mesure il y a 5400s", "#e92e3d", red, "offline 5400s"},
        {NOW + 40 * S, "derni\u00e8re mesure il y a 0s", "#2a9d8f", green, "live"},  // dated ahead of this PC's clock
    };
    for (const Case& c : cases) {
        dashboard::Freshness f = dashboard::freshness(c.latest, NOW);
        EXPECT_EQ(f.line, c.line);
        EXPECT_EQ(f.colour, c.colour) << c.line;
        EXPECT_EQ(f.emoji, c.emoji) << c.line;
        EXPECT_EQ(f.status, c.status) << c.line;
    }
}

Column datetimes(std::vector<std::optional<DateTime>> values) {
    Column c;
    c.name = "t_pc";
    c.kind = Kind::DateTime;
    for (auto v : values) {
        c.integer.push_back(v.value_or(0));
        c.valid.push_back(v ? 1 : 0);
    }
    return c;
}

Column texts(std::string name, std::vector<std::string> values) {
    Column c;
    c.name = std::move(name);
    c.kind = Kind::Text;
    for (auto& v : values) {
        c.text.push_back(std::move(v));
        c.valid.push_back(1);
    }
    return c;
}

TEST(BoardFreshness, LatestPcTimePerBoardOfAJoinedTable) {
    Table t;
    t.rows = 5;
    t.columns.push_back(datetimes({NOW - 50 * S, NOW - 40 * S, NOW - 30 * S, std::nullopt, NOW - 35 * S}));
    t.columns.push_back(texts("deviceId", {"A", "B", "A", "B", "B"}));
    auto latest = dashboard::latest_pc_times(t, {"B", "A", "C"});
    ASSERT_EQ(latest.size(), 3u);
    EXPECT_EQ(latest[0], NOW - 35 * S);  // B: the latest, not the last row (a row without PC time)
    EXPECT_EQ(latest[1], NOW - 30 * S);
    EXPECT_EQ(latest[2], std::nullopt);  // no row of C

    Table no_pc;
    no_pc.rows = 1;
    no_pc.columns.push_back(texts("deviceId", {"A"}));
    EXPECT_EQ(dashboard::latest_pc_times(no_pc, {"A"})[0], std::nullopt);
}

std::vector<DateTime> every(DateTime step, int n, DateTime from = NOW) {
    std::vector<DateTime> out;
    for (int i = 0; i < n; ++i) out.push_back(from + i * step);
    return out;
}

TEST(ChartGaps, BreaksWhereTwoPointsAreFurtherApartThanTheLimit) {
    // One reading a second, then a pause, then readings again.
    std::vector<DateTime> two_minutes = every(S, 60);
    for (DateTime t : every(S, 60, two_minutes.back() + 120 * S)) two_minutes.push_back(t);

    std::vector<DateTime> thirty = every(S, 10);
    thirty.push_back(thirty.back() + 30 * S);  // exactly 30 s: no break
    thirty.push_back(thirty.back() + 31 * S);  // above 30 s: a break

    struct Case {
        const char* what;
        std::vector<DateTime> times;
        std::vector<std::size_t> breaks;
    };
    const Case cases[] = {
        {"no point", {}, {}},
        {"one point", {NOW}, {}},
        {"steady 1 Hz", every(S, 100), {}},
        {"a two-minute pause", two_minutes, {60}},
        {"30 s is not yet a gap, 31 s is", thirty, {11}},
        // Readings every 20 s: the limit is 5 x 20 s; 90 s stays joined, 101 s breaks.
        {"slow board",
         {NOW, NOW + 20 * S, NOW + 40 * S, NOW + 60 * S, NOW + 150 * S, NOW + 170 * S, NOW + 271 * S},
         {6}},
    };
    for (const Case& c : cases) EXPECT_EQ(dashboard::gap_positions(c.times), c.breaks) << c.what;
}

TEST(ChartGaps, NullsGoBeforeTheGivenPositions) {
    EXPECT_EQ(dashboard::with_breaks(json::array({1, 2, 3, 4}), {1, 3}), json::parse("[1,null,2,3,null,4]"));
    EXPECT_EQ(dashboard::with_breaks(json::array({1, 2}), {}), json::parse("[1,2]"));
    EXPECT_EQ(dashboard::with_breaks(json::array({"a", "b"}), {1}), json::parse(R"(["a",null,"b"])"));
}

}  // namespace
