// Long windows: the memory the buckets of a board-year take, and the board tab's answer for a
// 30-day window and for "tout" beside the answer for a 30-minute window, each as the text the
// page receives (render_tab_text for a page that keeps its charts and holds none yet), timed in
// the same iterations over the same live file, the history already up to date (as the follower
// keeps it):
// 30 days of readings every 10 s (259,200 rows), the same at one reading a second (2.6 million
// rows: the 30 minutes then hold 1,800 rows, as a board at 1 Hz has), and a year every 10 s.
//
//   build/bench/bench_long_windows --benchmark_counters_tabular=true
//
// Counters: bucket_mb (the buckets of one board after a year of readings once a second),
// short_ms (the 30-minute answer), long_ms, ratio (the long answer over the short one, wall
// clock; the goals are at most 2 for 30 days and 3 for "tout"), buckets_ms (the long answer's
// access step alone: the board's buckets drawn for the window, what access/ gives the charts);
// the same as this thread's CPU time (short_cpu_ms, long_cpu_ms, cpu_ratio, buckets_cpu_ms),
// which other work on the machine does not change. A reading is added before each tick. The long
// answer reuses the texts of the drawing the tick before left; long_first_cpu_ms and
// first_cpu_ratio are the same answer with none kept (the first tick of a window); long_cold_cpu_ms
// and cold_cpu_ratio the same with no frame kept either (the first drawing at that width since
// the start); kept_kb what a drawing keeps. BM_DrawnBuckets* time the drawing of a year's buckets
// beside the way it was first written, BM_BucketNumberText the texts of bucket values beside
// std::to_chars.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/buckets.hpp"
#include "access/live_state.hpp"
#include "access/view.hpp"
#include "bench/board_values.hpp"
#include "core/settings.hpp"
#include "dashboard/answer_text.hpp"
#include "dashboard/bucket_text.hpp"
#include "dashboard/float_text.hpp"
#include "dashboard/render_tab.hpp"
#include "dashboard/view_controls.hpp"
#include "tests/support/station.hpp"

using namespace nh3;

namespace {

using Clock = std::chrono::steady_clock;

// A board's live file of `days` of readings every `every_s` seconds up to now; readings are added
// one at a time as a board sends them.
struct Fixture {
    testsupport::TempDir dir;
    std::string board;
    int rows = 0;
    Fixture(const std::string& id, int days, int every_s) : board(id) {
        core::settings_at_start().DATA_DIR = dir.path();
        const std::time_t now = std::time(nullptr);
        rows = days * 86400 / every_s;
        std::string text = "t_pc,ts_ms,freq_hz,r2_ohm,t_c,rh_pct,p_hpa,vbat,soc,deviceId,src\n";
        text.reserve(static_cast<std::size_t>(rows) * 100);
        for (int i = 0; i < rows; ++i) append_line(text, i, now - static_cast<std::time_t>(rows - 1 - i) * every_s);
        testsupport::write_file(file(), text);
    }
    std::filesystem::path file() const { return dir.path() / ("live_" + board + ".csv"); }
    void append_line(std::string& text, int i, std::time_t t) const {
        std::tm tm{};
        localtime_r(&t, &tm);
        char line[256];
        int n = std::snprintf(
            line, sizeof line, "%04d-%02d-%02dT%02d:%02d:%02d,%d,%.1f,%d,%.2f,%.1f,1013.2,3.9%d,8%d,%s,tcp\n",
            tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, i, 1000.0 + i % 97,
            10000 + i % 1013, 20.0 + (i % 300) / 100.0, 40.0 + (i % 50) / 10.0, i % 10, i % 10, board.c_str());
        text.append(line, static_cast<std::size_t>(n));
    }
    // One reading more at the PC time now, as between two ticks.
    void add_reading() {
        std::string text;
        append_line(text, rows++, std::time(nullptr));
        std::ofstream(file(), std::ios::app | std::ios::binary) << text;
    }
};

double ms_of(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// This thread's CPU time in ms: what an answer costs, whatever else the machine runs meanwhile.
double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// render_tab's inputs for a board's tab over `minutes`, from a page that keeps its charts.
nlohmann::json tab_inputs(const std::string& board, long long minutes) {
    return {{"tabs.value", board},      {"devs.value", nlohmann::json::array()},
            {"smooth.value", 1},        {"clear_after_ts.data", nullptr},
            {"win_min.value", minutes}, {"chart_rev.data", nlohmann::json::object()}};
}

void board_tab_beside_short(benchmark::State& state, Fixture& fixture, long long minutes) {
    core::settings_at_start().DATA_DIR = fixture.dir.path();
    const std::string& board = fixture.board;
    const nlohmann::json short_inputs = tab_inputs(board, 30), long_inputs = tab_inputs(board, minutes);
    (void)dashboard::render_tab_text(short_inputs);  // the whole read, once
    access::ViewSpec wanted;
    wanted.window_minutes = static_cast<double>(minutes);
    double short_ms = 0, long_ms = 0, buckets_ms = 0, short_cpu = 0, long_cpu = 0, buckets_cpu = 0, first_cpu = 0,
           cold_cpu = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        // A reading arrives between two ticks and is taken in, as the follower does.
        fixture.add_reading();
        (void)access::board_buckets(board, wanted);
        auto t0 = Clock::now();
        double c0 = thread_cpu_ms();
        std::string a = dashboard::render_tab_text(short_inputs);
        auto t1 = Clock::now();
        double c1 = thread_cpu_ms();
        std::string b = dashboard::render_tab_text(long_inputs);
        auto t2 = Clock::now();
        double c2 = thread_cpu_ms();
        std::optional<access::DrawnBuckets> drawn = access::board_buckets(board, wanted);
        auto t3 = Clock::now();
        double c3 = thread_cpu_ms();
        // The same answer when none of the last drawing's texts are kept (another window, a board
        // not drawn for a while).
        dashboard::forget_bucket_texts();
        double c4 = thread_cpu_ms();
        std::string first = dashboard::render_tab_text(long_inputs);
        double c5 = thread_cpu_ms();
        if (first != b) state.SkipWithError("the answer differs when the last drawing's texts are not kept");
        // And with the frames, kept for every board, let go too (the first drawing at a width).
        dashboard::forget_bucket_texts();
        dashboard::forget_bucket_frames();
        double c6 = thread_cpu_ms();
        std::string cold = dashboard::render_tab_text(long_inputs);
        double c7 = thread_cpu_ms();
        if (cold != b) state.SkipWithError("the answer differs when no frame is kept");
        first_cpu += c5 - c4;
        cold_cpu += c7 - c6;
        bytes = b.size();
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(drawn);
        short_ms += ms_of(t1 - t0);
        long_ms += ms_of(t2 - t1);
        buckets_ms += ms_of(t3 - t2);
        short_cpu += c1 - c0;
        long_cpu += c2 - c1;
        buckets_cpu += c3 - c2;
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["short_ms"] = short_ms / n;
    state.counters["long_ms"] = long_ms / n;
    state.counters["ratio"] = long_ms / short_ms;
    state.counters["buckets_ms"] = buckets_ms / n;
    state.counters["short_cpu_ms"] = short_cpu / n;
    state.counters["long_cpu_ms"] = long_cpu / n;
    state.counters["cpu_ratio"] = long_cpu / short_cpu;
    state.counters["buckets_cpu_ms"] = buckets_cpu / n;
    // What the board's drawing keeps for the next tick.
    if (std::optional<access::DrawnBuckets> drawn = access::board_buckets(board, wanted)) {
        dashboard::BucketTexts texts;
        (void)dashboard::bucket_charts_text(*drawn, false, 1, texts);
        state.counters["kept_kb"] = static_cast<double>(texts.bytes()) / 1024;
    }
    state.counters["long_first_cpu_ms"] = first_cpu / n;
    state.counters["first_cpu_ratio"] = first_cpu / short_cpu;
    state.counters["long_cold_cpu_ms"] = cold_cpu / n;
    state.counters["cold_cpu_ratio"] = cold_cpu / short_cpu;
    state.counters["answer_bytes"] = static_cast<double>(bytes);
}

Fixture& month_every_10s() {
    static Fixture f("BENCH_LONG", 30, 10);
    return f;
}
Fixture& month_every_1s() {
    static Fixture f("BENCH_LONG_1HZ", 30, 1);
    return f;
}
Fixture& year_every_10s() {
    static Fixture f("BENCH_LONG_YEAR", 365, 10);
    return f;
}

void BM_BoardTab30DaysBeside30Minutes(benchmark::State& state) {
    board_tab_beside_short(state, month_every_10s(), 43200);
}
void BM_BoardTabEverythingBeside30Minutes(benchmark::State& state) {
    board_tab_beside_short(state, month_every_10s(), dashboard::ALL_HISTORY_MINUTES);
}
void BM_BoardTab30DaysBeside30MinutesAt1Hz(benchmark::State& state) {
    board_tab_beside_short(state, month_every_1s(), 43200);
}
void BM_BoardTabEverythingOverAYearBeside30Minutes(benchmark::State& state) {
    board_tab_beside_short(state, year_every_10s(), dashboard::ALL_HISTORY_MINUTES);
}

// drawn_buckets as it was before it read the step's buckets in place and merged runs by sums:
// the reference the drawing of a long window is measured against.
access::DrawnBuckets drawn_buckets_before(const access::BoardBuckets& b, std::int64_t from, std::int64_t to,
                                          std::size_t budget) {
    constexpr std::int64_t US = 1'000'000;
    access::DrawnBuckets out;
    budget = std::max<std::size_t>(budget, 1);
    out.step = access::step_for_span(b, from, to, budget);
    const std::int64_t step_seconds = access::BUCKET_STEPS[out.step].seconds;
    const std::int64_t span = to > from ? to - from : 0;
    const auto slots = static_cast<std::uint64_t>(span / (step_seconds * US)) + 1;
    const std::int64_t factor = static_cast<std::int64_t>((slots + budget - 1) / budget);
    out.width = step_seconds * std::max<std::int64_t>(factor, 1);
    const std::int64_t width = out.width * US;
    for (const access::Bucket* x : access::buckets_in(b, out.step, from, to)) {
        const std::int64_t start = x->start / width * width;
        if (out.buckets.empty() || out.buckets.back().start != start) out.buckets.emplace_back().start = start;
        access::Bucket& into = out.buckets.back();
        into.readings += x->readings;
        for (std::size_t c = 0; c < access::BUCKET_COLUMNS; ++c) {
            const access::BucketCell& from_cell = x->cells[c];
            access::BucketCell& cell = into.cells[c];
            if (from_cell.count == 0) continue;
            const std::uint32_t total = cell.count + from_cell.count;
            cell.mean = static_cast<float>(
                (static_cast<double>(cell.mean) * cell.count + static_cast<double>(from_cell.mean) * from_cell.count) /
                static_cast<double>(total));
            cell.count = total;
            cell.min = std::min(cell.min, from_cell.min);
            cell.max = std::max(cell.max, from_cell.max);
        }
    }
    return out;
}

// The buckets of a year of readings every 10 s drawn for "tout" (runs of 9 hours merged) and for
// 30 days (the 15-minute step read as it is), before and after, in the same iterations: this
// thread's CPU time per drawing (before_us, after_us) and their ratio.
void drawn_before_after(benchmark::State& state, std::int64_t days) {
    static const access::BoardBuckets year = [] {
        access::BoardBuckets b;
        std::array<double, access::BUCKET_COLUMNS> v{};
        for (std::int64_t s = 0; s < 365LL * 86400; s += 10) {
            for (std::size_t c = 0; c < v.size(); ++c)
                v[c] = static_cast<double>((s / 10 + static_cast<std::int64_t>(c)) % 101);
            b.add((s + 86400) * 1'000'000, v);
        }
        return b;
    }();
    const std::int64_t to = (365LL * 86400 + 86400) * 1'000'000 + 1;
    const std::int64_t from = to - days * 86400 * 1'000'000;
    double before = 0, after = 0;
    std::size_t drawn = 0;
    for (auto _ : state) {
        const double c0 = thread_cpu_ms();
        access::DrawnBuckets a = drawn_buckets_before(year, from, to, core::MAX_TRACE_PTS / 3);
        const double c1 = thread_cpu_ms();
        access::DrawnBuckets b = access::drawn_buckets(year, from, to, core::MAX_TRACE_PTS / 3);
        const double c2 = thread_cpu_ms();
        before += c1 - c0;
        after += c2 - c1;
        drawn = b.buckets.size();
        if (a.buckets.size() != b.buckets.size()) state.SkipWithError("not the same buckets");
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["before_us"] = before * 1000 / n;
    state.counters["after_us"] = after * 1000 / n;
    state.counters["after_over_before"] = after / before;
    state.counters["drawn"] = static_cast<double>(drawn);
}

void BM_DrawnBucketsTout(benchmark::State& state) { drawn_before_after(state, 366); }
void BM_DrawnBuckets30Days(benchmark::State& state) { drawn_before_after(state, 30); }

// The texts of the values of a year's hours merged for "tout" (the minimums, maximums and means
// of every cell) by std::to_chars of their doubles (put_number) and by put_float_number, in the
// same iterations: this thread's CPU time per value (to_chars_ns, float_ns) and their ratio.
void BM_BucketNumberText(benchmark::State& state) {
    std::vector<float> values;
    {
        access::BoardBuckets b;
        const std::int64_t hour = 3600;
        for (std::int64_t s = 0; s < 365LL * 86400; s += 10)
            b.add((s + hour) * 1'000'000, benchrows::board_values(s / 10));
        const std::int64_t to = (365LL * 86400 + hour) * 1'000'000 + 1;
        for (const access::Bucket& x : access::drawn_buckets(b, 0, to, core::MAX_TRACE_PTS / 3).buckets) {
            for (const access::BucketCell& c : x.cells) {
                if (c.count > 0) values.insert(values.end(), {c.min, c.max, c.mean});
            }
        }
    }
    std::string a, b(values.size() * dashboard::FLOAT_TEXT_ROOM, ' ');
    double to_chars_cpu = 0, float_cpu = 0;
    for (auto _ : state) {
        a.clear();
        const double c0 = thread_cpu_ms();
        for (float v : values) dashboard::put_number(a, static_cast<double>(v));
        const double c1 = thread_cpu_ms();
        char* w = b.data();
        for (float v : values) w = dashboard::put_float_number(w, v);
        const double c2 = thread_cpu_ms();
        to_chars_cpu += c1 - c0;
        float_cpu += c2 - c1;
        if (std::string_view(b.data(), static_cast<std::size_t>(w - b.data())) != a) {
            state.SkipWithError("the texts differ");
        }
    }
    const double per_value = 1e6 / static_cast<double>(state.iterations()) / static_cast<double>(values.size());
    state.counters["values"] = static_cast<double>(values.size());
    state.counters["to_chars_ns"] = to_chars_cpu * per_value;
    state.counters["float_ns"] = float_cpu * per_value;
    state.counters["float_over_to_chars"] = float_cpu / to_chars_cpu;
}

void BM_BucketMemoryPerBoardYear(benchmark::State& state) {
    for (auto _ : state) {
        access::BoardBuckets b;
        std::array<double, access::BUCKET_COLUMNS> v{};
        for (std::int64_t s = 0; s < 366LL * 86400; ++s) {
            for (std::size_t c = 0; c < v.size(); ++c)
                v[c] = static_cast<double>((s + static_cast<std::int64_t>(c)) % 101);
            b.add(s * 1'000'000, v);
        }
        state.counters["bucket_mb"] = static_cast<double>(b.bytes()) / (1 << 20);
    }
}

}  // namespace

BENCHMARK(BM_BoardTab30DaysBeside30Minutes)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_BoardTabEverythingBeside30Minutes)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_BoardTab30DaysBeside30MinutesAt1Hz)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_BoardTabEverythingOverAYearBeside30Minutes)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_DrawnBucketsTout)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_DrawnBuckets30Days)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_BucketNumberText)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_BucketMemoryPerBoardYear)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();
