// Long windows: the memory the buckets of a board-year take, and the board tab's answer for a
// 30-day window and for "tout" beside the answer for a 30-minute window, timed in the same
// iterations over the same live file: 30 days of readings every 10 s (259,200 rows), the
// history already up to date (as the follower keeps it).
//
//   build/bench/bench_long_windows --benchmark_counters_tabular=true
//
// Counters: bucket_mb (the buckets of one board after a year of readings once a second),
// short_ms (the 30-minute answer), ratio (the long answer over the short one, wall clock; the
// goals are at most 2 for 30 days and 3 for "tout").
#include <benchmark/benchmark.h>

#include <time.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include <nlohmann/json.hpp>

#include "access/buckets.hpp"
#include "access/live_state.hpp"
#include "core/settings.hpp"
#include "dashboard/charts.hpp"
#include "dashboard/view_controls.hpp"
#include "tests/support/station.hpp"

using namespace nh3;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int DAYS = 30;
constexpr int EVERY_S = 10;
const std::string BOARD = "BENCH_LONG";

struct Fixture {
    testsupport::TempDir dir;
    Fixture() {
        core::settings_at_start().DATA_DIR = dir.path();
        const std::time_t now = std::time(nullptr);
        const int rows = DAYS * 86400 / EVERY_S;
        std::string text = "t_pc,ts_ms,freq_hz,r2_ohm,t_c,rh_pct,p_hpa,vbat,soc,deviceId,src\n";
        text.reserve(static_cast<std::size_t>(rows) * 100);
        char line[256];
        for (int i = 0; i < rows; ++i) {
            std::time_t t = now - static_cast<std::time_t>(rows - 1 - i) * EVERY_S;
            std::tm tm{};
            localtime_r(&t, &tm);
            int n = std::snprintf(
                line, sizeof line, "%04d-%02d-%02dT%02d:%02d:%02d,%d,%.1f,%d,%.2f,%.1f,1013.2,3.9%d,8%d,%s,tcp\n",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, i, 1000.0 + i % 97,
                10000 + i % 1013, 20.0 + (i % 300) / 100.0, 40.0 + (i % 50) / 10.0, i % 10, i % 10, BOARD.c_str());
            text.append(line, static_cast<std::size_t>(n));
        }
        testsupport::write_file(dir.path() / ("live_" + BOARD + ".csv"), text);
    }
};

double ms_of(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void board_tab_beside_short(benchmark::State& state, long long minutes) {
    static Fixture fixture;
    (void)dashboard::board_content(BOARD, 30, 1, nullptr);  // the whole read, once
    double short_ms = 0, long_ms = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        nlohmann::json a = dashboard::board_content(BOARD, 30, 1, nullptr);
        auto t1 = Clock::now();
        nlohmann::json b = dashboard::board_content(BOARD, minutes, 1, nullptr);
        auto t2 = Clock::now();
        bytes = b.dump().size();
        benchmark::DoNotOptimize(a);
        short_ms += ms_of(t1 - t0);
        long_ms += ms_of(t2 - t1);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["short_ms"] = short_ms / n;
    state.counters["long_ms"] = long_ms / n;
    state.counters["ratio"] = long_ms / short_ms;
    state.counters["answer_bytes"] = static_cast<double>(bytes);
}

void BM_BoardTab30DaysBeside30Minutes(benchmark::State& state) { board_tab_beside_short(state, 43200); }
void BM_BoardTabEverythingBeside30Minutes(benchmark::State& state) {
    board_tab_beside_short(state, dashboard::ALL_HISTORY_MINUTES);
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
BENCHMARK(BM_BucketMemoryPerBoardYear)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();
