// The charts of a window drawn from buckets, written as text, parse to the JSON the figures built
// as JSON trees gave (kept here as the reference): over buckets with pauses, empty cells, the NH3
// chart, the battery's second trace, the smoothing caption and runs of hours merged, numbers and
// dates of every form; through a series of drawings that reuse the texts of the one before
// (buckets filled, added, let go, inserted), each answer equal to the reference; and with the
// frames kept for every board.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/buckets.hpp"
#include "access/csv_text.hpp"
#include "dashboard/bucket_text.hpp"
#include "dashboard/chart_gaps.hpp"
#include "dashboard/charts.hpp"
#include "dashboard/theme.hpp"

using namespace nh3;

namespace {

using access::Bucket;
using access::BucketCell;
using access::DrawnBuckets;
using nlohmann::json;

// ---- the reference: the bucket figures as JSON trees, as the charts were made before --------------

struct BoardChart {
    // column is the name looked up with bucket_column, title heads the chart and also names its
    // mean trace, and unit goes on the y axis and into the hover text.
    std::string_view column, title, unit;
    // When true, the chart gets a second trace: the mean of the soc column, on a percent axis of
    // its own at the right.
    bool dual_soc;
};

// The order here is the order of the charts on the page, and the comparison covers it, since the
// areas are compared as an array.
constexpr std::array<BoardChart, 6> BOARD_CHARTS = {{
    {"r2_ohm", "R2 (\u03a9)", "\u03a9", false},
    {"freq_hz", "Fr\u00e9quence (Hz)", "Hz", false},
    {"t_c", "Temp\u00e9rature (\u00b0C)", "\u00b0C", false},
    {"rh_pct", "Humidit\u00e9 (%RH)", "%", false},
    {"p_hpa", "Pression (hPa)", "hPa", false},
    {"vbat", "Batterie (V / %)", "V", true},
}};
// Kept out of BOARD_CHARTS because it is drawn only on request, and then ahead of the others.
constexpr BoardChart NH3_CHART = {"nh3_ppm", "NH\u2083 (ppm)", "ppm", false};
constexpr std::string_view X_TITLE = "Heure (PC)";

// A figure with no traces, only a notice. The "paper" references make x and y fractions of the
// plot area, so the text sits at the upper left without needing any data range.
json no_data_fig(std::string_view title) {
    json fig = dashboard::base_fig(title);
    fig["layout"]["annotations"] = json::array({{{"text", "Aucune donn\u00e9e"},
                                                 {"x", 0.02},
                                                 {"y", 0.85},
                                                 {"xref", "paper"},
                                                 {"yref", "paper"},
                                                 {"showarrow", false},
                                                 {"font", {{"size", 13}, {"color", dashboard::MUTED}}}}});
    return fig;
}

// Takes one field (min, max or mean, chosen by pick) of one column from each bucket, in bucket
// order. The result has as many entries as there are buckets; the breaks are put in afterwards by
// with_breaks.
template <typename Pick>
json bucket_values(const DrawnBuckets& d, std::size_t column, Pick pick) {
    json ys = json::array();
    for (const Bucket& b : d.buckets) {
        const BucketCell& c = b.cells[column];
        // An empty cell has no meaningful min, max or mean, so it becomes NaN, which the dump in
        // reference_answer writes as null. The line then has a hole there while the bucket keeps
        // its place on the x axis.
        ys.push_back(c.count == 0 ? std::numeric_limits<double>::quiet_NaN() : static_cast<double>(pick(c)));
    }
    return ys;
}

// Finds the positions before which a break belongs. Hourly buckets at slots 0, 1, 2, 10 and 11 are
// 1, 1, 8 and 1 hours apart, so the answer is {3}. Zero or one bucket gives no gap.
std::vector<std::size_t> bucket_gaps(const DrawnBuckets& d) {
    std::vector<std::size_t> gaps;
    // Starts are in microseconds and widths in seconds, hence the factor.
    const std::int64_t width = d.width * 1'000'000;
    for (std::size_t i = 1; i < d.buckets.size(); ++i) {
        // Neighbouring buckets are exactly one width apart, so the comparison has to be strict;
        // with >= a steady run would break at each bucket.
        if (d.buckets[i].start - d.buckets[i - 1].start > width) gaps.push_back(i);
    }
    return gaps;
}

// Builds one chart. x must already hold the breaks for these gaps, because each y list gets them
// here and the chart library pairs x and y by position. The notice depends on there being no
// buckets at all: a column that is empty in all buckets still gives traces, made of nulls.
json reference_fig(const DrawnBuckets& d, const json& x, const std::vector<std::size_t>& gaps,
                   const BoardChart& board_chart, const std::string& caption) {
    std::optional<std::size_t> column = access::bucket_column(board_chart.column);
    if (d.buckets.empty() || !column) return no_data_fig(board_chart.title);
    json fig = dashboard::base_fig(board_chart.title);
    // The default nlohmann::json keeps object members in a std::map, so this reference stays valid
    // when further keys are added to fig.
    json& layout = fig["layout"];
    json& data = fig["data"];
    // One edge of the min-max band. Its line has width 0, so only the fill shows, and it skips
    // hovering because the mean trace reports all three numbers.
    auto band_edge = [&](json y, bool filled) {
        json t = {{"type", "scatter"},
                  {"mode", "lines"},
                  {"x", x},
                  {"y", std::move(y)},
                  {"line", {{"width", 0}, {"color", dashboard::ACCENT}}},
                  {"showlegend", false},
                  {"hoverinfo", "skip"}};
        if (filled) {
            t["fill"] = "tonexty";
            t["fillcolor"] = "rgba(76,201,240,0.25)";
        }
        return t;
    };
    const std::size_t c = *column;
    json mins = dashboard::with_breaks(bucket_values(d, c, [](const auto& cell) { return cell.min; }), gaps);
    json maxs = dashboard::with_breaks(bucket_values(d, c, [](const auto& cell) { return cell.max; }), gaps);
    json custom = json::array();
    // mins and maxs already contain the breaks, so the pairs line up with x and a break becomes
    // [null, null].
    for (std::size_t i = 0; i < mins.size(); ++i) custom.push_back(json::array({mins[i], maxs[i]}));
    // The lower edge has to come first: "tonexty" fills towards the trace added before, so the
    // upper edge fills down to this one. The mean follows and is drawn over the band.
    data.push_back(band_edge(mins, false));
    data.push_back(band_edge(maxs, true));
    const std::string unit(board_chart.unit);
    data.push_back(
        {{"type", "scatter"},
         {"mode", "lines"},
         {"x", x},
         {"y", dashboard::with_breaks(bucket_values(d, c, [](const auto& cell) { return cell.mean; }), gaps)},
         {"customdata", std::move(custom)},
         {"name", board_chart.title},
         {"line", {{"width", 2}, {"color", dashboard::ACCENT}}},
         {"showlegend", false},
         {"hovertemplate", "min %{customdata[0]:,.6~r} \u00b7 moyenne %{y:,.6~r} \u00b7 max %{customdata[1]:,.6~r} " +
                               unit + "<extra></extra>"}});
    if (board_chart.dual_soc) {
        std::optional<std::size_t> soc = access::bucket_column("soc");
        data.push_back(
            {{"type", "scatter"},
             {"mode", "lines"},
             {"x", x},
             {"y", dashboard::with_breaks(bucket_values(d, *soc, [](const auto& cell) { return cell.mean; }), gaps)},
             {"name", "SOC"},
             {"yaxis", "y2"},
             {"line", {{"dash", "dot"}, {"width", 2}, {"color", dashboard::ACCENT_2}}},
             {"showlegend", false},
             {"hovertemplate", "SOC moyen %{y:,.6~r} %<extra></extra>"}});
        // The percent axis lies over the voltage axis and shows no grid, otherwise two sets of
        // grid lines at different heights would cross the chart.
        layout["yaxis2"] = {{"title", {{"text", "%"}}},
                            {"overlaying", "y"},
                            {"side", "right"},
                            {"showgrid", false},
                            {"tickfont", {{"color", dashboard::TEXT}}},
                            {"automargin", true}};
    }
    layout["xaxis"]["title"] = {{"text", std::string(X_TITLE) + " \u00b7 " + caption}};
    layout["yaxis"]["title"] = {{"text", unit}};
    return fig;
}

// Gaps, time texts and caption are worked out once and shared by all the charts, so they break at
// the same places. smooth changes nothing but the caption, and only above 1.
json reference_charts(const DrawnBuckets& d, bool nh3_chart, long long smooth) {
    std::vector<std::size_t> gaps = bucket_gaps(d);
    json x = json::array();
    for (const Bucket& b : d.buckets) {
        std::string text;
        access::append_pc_time_text(text, b.start);
        x.push_back(text);
    }
    // x takes the same breaks as the values; without this the times after a pause would pair with
    // the wrong values.
    x = dashboard::with_breaks(std::move(x), gaps);
    std::string caption = "moyenne par " + access::width_label(d.width) + ", min\u2013max en bande";
    if (smooth > 1) caption += " (lissage: lignes brutes seulement)";
    json areas = json::array();
    auto add = [&](const BoardChart& c) {
        areas.push_back(dashboard::chart(reference_fig(d, x, gaps, c, caption), dashboard::chart_config()));
    };
    if (nh3_chart) add(NH3_CHART);
    for (const BoardChart& c : BOARD_CHARTS) add(c);
    return dashboard::div(
        std::move(areas),
        {{"display", "grid"}, {"gridTemplateColumns", "repeat(auto-fit, minmax(540px, 1fr))"}, {"gap", "12px"}});
}

// The reference as the page received it: dumped (NaN as null) and read back.
json reference_answer(const DrawnBuckets& d, bool nh3_chart, long long smooth) {
    // The trip through text is needed for the comparison: NaN does not equal NaN, while the null
    // it is dumped as equals null. The replace handler substitutes bytes that are not valid UTF-8
    // instead of throwing.
    return json::parse(reference_charts(d, nh3_chart, smooth).dump(-1, ' ', false, json::error_handler_t::replace));
}

// ---- fixtures ---------------------------------------------------------------------------------

constexpr std::int64_t HOUR = 3600;
// Microseconds in a second, the factor between widths and bucket starts.
constexpr std::int64_t US = 1'000'000;
// 2026-03-02 00:00 as a PC time, a whole number of 9-hour runs.
constexpr std::int64_t DAY0 = 20514LL * 86400 / (9 * HOUR) * (9 * HOUR) * US;

// A bucket at `slot` widths from DAY0 whose cells hold values made from `seed`: fractions a float
// does not hold exactly, whole numbers, negative and large values.
Bucket bucket_at(std::int64_t width, std::int64_t slot, int seed) {
    Bucket b;
    b.start = DAY0 + slot * width * US;
    // A fixed number, not tied to the three values added to each cell below; the reference charts
    // look at each cell's own count.
    b.readings = 10;
    for (std::size_t c = 0; c < access::BUCKET_COLUMNS; ++c) {
        // The size and sign depend on the column. For column 1 and seed 1 the base is 40.6 and the
        // values are 40.7, 40.97 and 40.6, so min, mean and max all differ and a mix-up of traces
        // or columns shows.
        const double base = (c % 3 == 0 ? 10000.0 : c % 3 == 1 ? 20.3 : -1.7e-3) * static_cast<double>(1 + c);
        b.cells[c].add(base + seed * 0.1);
        b.cells[c].add(base + seed * 0.37 + 1e6 * (c == 4));
        b.cells[c].add(base);
    }
    return b;
}

// Slots count widths from DAY0, so a skipped number makes a pause. Each bucket's seed is seed plus
// its slot, which gives a slot the same values in two drawings of one width and seed.
DrawnBuckets drawing(std::int64_t width, const std::vector<std::int64_t>& slots, int seed = 1) {
    DrawnBuckets d;
    d.width = width;
    for (std::int64_t s : slots) d.buckets.push_back(bucket_at(width, s, seed + static_cast<int>(s)));
    return d;
}

// A bucket with no values of `columns` (a field every reading of the bucket missed).
void empty_cells(Bucket& b, std::initializer_list<std::string_view> columns) {
    // A fresh cell has count 0, which the reference draws as a hole. Each name must be one that
    // bucket_column knows, as its answer is dereferenced directly.
    for (std::string_view name : columns) b.cells[*access::bucket_column(name)] = BucketCell{};
}

// Comparing parsed values leaves spacing, key order and the spelling of numbers free. Text that is
// not valid JSON makes parse throw, which fails the test.
json answer(const std::string& text) { return json::parse(text); }

// ---- tests ------------------------------------------------------------------------------------

TEST(BucketText, ParsesToTheChartsTheJsonTreesGave) {
    // The battery chart's two traces get holes at different buckets here: SOC at bucket 1, the
    // voltage at bucket 3, which is also the last one.
    DrawnBuckets empty_fields = drawing(HOUR, {0, 1, 2, 3});
    empty_cells(empty_fields.buckets[1], {"r2_ohm", "soc"});
    empty_cells(empty_fields.buckets[3], {"vbat", "nh3_ppm"});
    DrawnBuckets no_nh3 = drawing(HOUR, {0, 1, 2});
    for (Bucket& b : no_nh3.buckets) empty_cells(b, {"nh3_ppm"});
    // Breaks fall before positions 1 and 4, leaving the first and last buckets alone. Bucket 1
    // also lacks t_c, so in that chart a break is followed directly by a hole.
    DrawnBuckets paused_at_both_ends = drawing(HOUR, {0, 5, 6, 7, 30});
    empty_cells(paused_at_both_ends.buckets[1], {"t_c"});
    // 3.4e38 lies just under the largest float, about 3.4028e38, and shares a cell with 1e-30, so
    // one band spans both extremes.
    DrawnBuckets odd_values = drawing(HOUR, {0, 1});
    odd_values.buckets[0].cells[0] = BucketCell{};
    odd_values.buckets[0].cells[0].add(-0.0);
    odd_values.buckets[1].cells[1] = BucketCell{};
    odd_values.buckets[1].cells[1].add(1e-30);
    odd_values.buckets[1].cells[1].add(3.4e38);
    // Values each way of writing a float takes: whole numbers plain and in exponent form, exact
    // fractions, powers of two, and values at the edges of the short way.
    DrawnBuckets number_forms = drawing(HOUR, {0, 1, 2, 3});
    // Each row fills the cells of one bucket, so what gets written is its min, max and mean. The
    // first row gives 10500, 2.5e7 and a mean near 10,696,929. 16777217 is 2^24 + 1, the first
    // whole number a float cannot hold, and 0x1.fffffep52 is the largest float below 2^53.
    const std::vector<std::vector<double>> forms = {
        {10500, 1e6, 2.5e7, 16777217},
        {0.25, 20.5, -1013.25, 1024},
        {0x1p-9, 0x1.000002p-9, 0x1.fffffep52, 0x1p53},
        {1e-5, -4.5e15, 123456.789, 0.1},
    };
    for (std::size_t k = 0; k < forms.size(); ++k) {
        for (std::size_t c = 0; c < access::BUCKET_COLUMNS; ++c) {
            BucketCell& cell = number_forms.buckets[k].cells[c];
            cell = BucketCell{};
            // Every third column takes the values negated, which also swaps the roles of min and
            // max: the first row then runs from -2.5e7 to -10500.
            for (double v : forms[k]) cell.add(v * static_cast<double>(c % 3 == 2 ? -1 : 1));
        }
    }
    // Starts the chart library reads as dates however they fall: before 1970, across midnight, on
    // a fraction of a second, and past year 9999.
    DrawnBuckets odd_times = drawing(HOUR, {0, 1, 2, 3, 4});
    // 25 hours before 1970, that is 1969-12-30 23:00. The starts set here still rise, and at a
    // width of one hour they break before positions 1, 3 and 4.
    odd_times.buckets[0].start = -86400 * US - HOUR * US;
    odd_times.buckets[1].start = DAY0 - US;
    odd_times.buckets[2].start = DAY0 + 250'000;
    odd_times.buckets[3].start = DAY0 + 24 * HOUR * US;
    // 10000-01-01 00:00:00, the first second whose year needs five digits.
    odd_times.buckets[4].start = 253402300800LL * US;

    struct Case {
        std::string name;
        DrawnBuckets d;
        bool nh3_chart;
        long long smooth;
    };
    const std::vector<Case> cases = {
        {"hourly buckets in a row", drawing(HOUR, {0, 1, 2, 3, 4, 5}), false, 1},
        {"a pause breaks lines and bands", drawing(HOUR, {0, 1, 2, 10, 11}), false, 1},
        {"pauses next to the first and last buckets", paused_at_both_ends, false, 1},
        {"buckets without values of some columns", empty_fields, true, 1},
        {"the NH3 chart first", drawing(HOUR, {0, 1, 2, 3}), true, 1},
        {"the NH3 chart of buckets without NH3", no_nh3, true, 1},
        {"smoothing asked: the caption says it applies to raw rows", drawing(HOUR, {0, 1, 2}), false, 5},
        {"runs of 9 hours merged, with a pause", drawing(9 * HOUR, {0, 1, 2, 4, 5}), true, 3},
        {"runs of 2 days merged", drawing(2 * 86400, {0, 1, 2}), false, 1},
        {"15-minute step", drawing(900, {0, 1, 2, 3, 200}), false, 1},
        {"one bucket", drawing(HOUR, {7}), true, 1},
        {"negative zero, tiny and huge values", odd_values, false, 1},
        {"values of every form of number text", number_forms, true, 1},
        {"starts of every form of date text", odd_times, false, 1},
        {"nothing drawn: the notice on every chart", drawing(HOUR, {}), true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const json expected = reference_answer(c.d, c.nh3_chart, c.smooth);
        EXPECT_EQ(answer(dashboard::bucket_charts_text(c.d, c.nh3_chart, c.smooth)), expected);
        // Drawn again over the texts it left: the same answer.
        dashboard::BucketTexts kept;
        (void)dashboard::bucket_charts_text(c.d, c.nh3_chart, c.smooth, kept);
        EXPECT_EQ(answer(dashboard::bucket_charts_text(c.d, c.nh3_chart, c.smooth, kept)), expected);
    }
}

// Each drawing of a series reuses what the one before left; every answer equals the reference.
TEST(BucketText, EachDrawingOverTheLastOneEqualsTheReference) {
    struct Step {
        std::string name;
        DrawnBuckets d;
        bool nh3_chart = false;
        long long smooth = 1;
    };
    std::vector<Step> steps;
    // Takes the drawing by value, so each step keeps its own copy and the later edits of d leave
    // the earlier steps alone.
    auto add = [&](std::string name, DrawnBuckets d, bool nh3_chart = false, long long smooth = 1) {
        steps.push_back({std::move(name), std::move(d), nh3_chart, smooth});
    };
    DrawnBuckets d = drawing(HOUR, {0, 1, 2, 3, 4, 5});
    add("first drawing", d);
    add("the same buckets again", d);
    // The start stays the same while the numbers move: the max goes from 10002.22 to 12345.678 and
    // the mean to about 10587.12. The next line moves a min instead, since 99.5 is far below that
    // column's values.
    d.buckets.back().cells[0].add(12345.678);
    d.buckets.back().cells[6].add(99.5);
    add("the latest bucket fills", d);
    d.buckets.push_back(bucket_at(HOUR, 6, 42));
    add("a bucket more at the end", d);
    d.buckets.erase(d.buckets.begin());
    add("the first bucket falls out of the window", d);
    d.buckets[2].cells[3].add(-55.25);
    add("a reading with an older PC time fills a bucket in the middle", d);
    // Slot 3 again, so the time is unchanged and only the values differ, among them the -55.25
    // just added, which is gone.
    d.buckets[2] = bucket_at(HOUR, 3, 7);
    add("a middle bucket replaced by another", d);
    d.buckets.push_back(bucket_at(HOUR, 20, 3));
    add("a bucket after a pause", d);
    d.buckets.push_back(bucket_at(HOUR, 21, 4));
    add("one more after the pause", d);
    // Slots 20 and 21 remain. The break before slot 20 has to vanish with the buckets in front of
    // it.
    d.buckets.erase(d.buckets.begin(), d.buckets.begin() + 6);
    add("the window now starts at the bucket after the pause", d);
    // Slots 18, 20 and 21: the former first bucket now needs a break before it again.
    d.buckets.insert(d.buckets.begin(), bucket_at(HOUR, 18, 9));
    add("a bucket before the first one, with a pause", d);
    d.buckets.front().cells[2].add(-3.25);
    add("the first bucket changes, the next one after a pause", d);
    d.buckets.push_back(bucket_at(HOUR, 22, 5));
    d.buckets.push_back(bucket_at(HOUR, 23, 6));
    add("two buckets more", d);
    // Slot 19 takes the place of slot 18 and touches slot 20, so the break between them closes
    // although slot 20 itself has not changed.
    d.buckets.front() = bucket_at(HOUR, 19, 2);
    add("the first bucket replaced by a later one", d);
    d.buckets.erase(d.buckets.begin());
    d.buckets.front().cells[5].add(4.125);
    add("the first bucket let go, the new first one changes", d);
    add("the NH3 chart shown", d, true);
    add("smoothing asked", d, true, 4);
    empty_cells(d.buckets.back(), {"r2_ohm", "freq_hz", "soc"});
    add("the latest bucket loses values of some columns", d, true, 4);
    DrawnBuckets runs = drawing(9 * HOUR, {0, 1, 2, 3});
    add("runs merged: another width", runs, true);
    // As the window's start moves on, the first run loses the buckets left behind.
    runs.buckets.front().cells[0] = BucketCell{};
    // With a single value, min, max and mean are all 1.5, and the run's start stays as it was.
    runs.buckets.front().cells[0].add(1.5);
    add("the first run loses part of its buckets", runs, true);
    // The same buckets drawn at another width break at other places.
    DrawnBuckets nine_hours = drawing(9 * HOUR, {0, 1, 2, 4}), spaced_hours = nine_hours;
    // Only the width differs. As 9-hour buckets there is one break, before position 3; as hours
    // the starts are at least 9 widths apart and breaks fall before positions 1, 2 and 3. Texts
    // kept from the other width must not carry their breaks over.
    spaced_hours.width = HOUR;
    add("9-hour buckets", nine_hours, true);
    add("the same buckets as hours: a pause between each", spaced_hours, true);
    add("the same buckets as 9 hours again", nine_hours, true);
    add("back to hours", drawing(HOUR, {0, 1, 2, 3}), true);
    add("nothing drawn", drawing(HOUR, {}), true);
    add("drawn again", drawing(HOUR, {2, 3, 4}), false);

    // One set of texts goes through the whole series, so the order of the steps matters. Declared
    // inside the loop, it would start empty each time and no reuse would be tested.
    dashboard::BucketTexts kept;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(answer(dashboard::bucket_charts_text(s.d, s.nh3_chart, s.smooth, kept)),
                  reference_answer(s.d, s.nh3_chart, s.smooth));
    }
}

// Boards drawn in turn keep texts of their own: each answer is that of its own buckets.
TEST(BucketText, BoardsDrawnInTurnEachGetTheirOwnCharts) {
    // This test calls the form that takes a board name and no BucketTexts, so its texts outlive a
    // call. Clearing them and the frames keeps earlier tests in the same process from affecting
    // this one.
    dashboard::forget_bucket_texts();
    dashboard::forget_bucket_frames();
    // Same width and same starts, different values: if the boards shared texts, the times would
    // still match and only the numbers would be wrong.
    const DrawnBuckets a = drawing(HOUR, {0, 1, 2, 3}, 1), b = drawing(HOUR, {0, 1, 2, 3}, 50);
    DrawnBuckets a_later = a;
    a_later.buckets.push_back(bucket_at(HOUR, 4, 8));
    // A grows by a bucket and later shrinks back, B is drawn twice unchanged, and C is a new board
    // with A's buckets. The pointers refer to locals that outlive the loop.
    const std::vector<std::pair<std::string, const DrawnBuckets*>> calls = {
        {"A", &a}, {"B", &b}, {"A", &a_later}, {"B", &b}, {"C", &a}, {"A", &a},
    };
    for (const auto& [board, d] : calls) {
        SCOPED_TRACE(board);
        EXPECT_EQ(answer(dashboard::board_bucket_charts_text(board, *d, false, 1)), reference_answer(*d, false, 1));
    }
}

}  // namespace

// The frames are kept for every board, the few last used: boards drawn at more widths, with and
// without the NH3 chart and smoothing, than are kept, in turn and again, each get their own charts.
TEST(BucketText, FramesKeptForEveryBoardFitEachDrawing) {
    dashboard::forget_bucket_texts();
    dashboard::forget_bucket_frames();
    struct Call {
        std::string board;
        DrawnBuckets d;
        bool nh3_chart;
        long long smooth;
    };
    std::vector<Call> calls;
    // Each round makes 12 calls, 6 widths with and without the NH3 chart. The second round repeats
    // the widths and settings of the first, by then used by other drawings in between.
    for (int round = 0; round < 2; ++round) {
        for (std::int64_t hours = 1; hours <= 6; ++hours) {
            for (bool nh3_chart : {false, true}) {
                // Adding the round shifts the boards: a width of one hour belongs to B1 in the
                // first round and to B2 in the second, so a frame comes back for a different
                // board.
                const std::string board = "B" + std::to_string((hours + round) % 3);
                calls.push_back(
                    {board, drawing(hours * HOUR, {0, 1, 2}, static_cast<int>(hours)), nh3_chart, nh3_chart ? 1 : 4});
            }
        }
    }
    // The notices are drawn at the same width and settings as the next call, which has buckets
    // again, so neither may leave its form of chart to the other.
    calls.push_back({"B0", drawing(HOUR, {}), true, 1});
    calls.push_back({"B1", drawing(HOUR, {3, 4}), true, 1});
    for (const Call& c : calls) {
        SCOPED_TRACE(c.board + " width " + std::to_string(c.d.width) + (c.nh3_chart ? " nh3" : ""));
        EXPECT_EQ(answer(dashboard::board_bucket_charts_text(c.board, c.d, c.nh3_chart, c.smooth)),
                  reference_answer(c.d, c.nh3_chart, c.smooth));
    }
}
