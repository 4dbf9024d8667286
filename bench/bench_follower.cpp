// The follower of the live files: how long a row takes from its append (the intake's whole
// append and its poke) to a subscriber, at 200 boards sending 10 readings a second each.
//
//   build/bench/bench_follower --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "access/follower.hpp"
#include "access/live_tail.hpp"
#include "core/live_growth.hpp"
#include "core/live_layout.hpp"
#include "core/settings.hpp"
#include "core/whole_append.hpp"
#include "tests/support/station.hpp"

using namespace nh3;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
    return v[at];
}

// Each iteration: `boards` boards append `hz` rows a second each, spread evenly, for `seconds`;
// every row carries its append time as its device time, and a subscriber notes, per row, the
// time from the append to its hands.
void BM_AppendToSubscriberLatency(benchmark::State& state) {
    const int boards = static_cast<int>(state.range(0));
    const int hz = static_cast<int>(state.range(1));
    constexpr int SECONDS = 5;
    testsupport::TempDir dir;
    core::settings_at_start().DATA_DIR = dir.path();
    access::forget_live_states();
    access::start_follower();
    std::mutex lock;
    std::vector<double> latencies_ms;
    auto subscriber = access::run_subscriber({"bench", nullptr}, [&](const access::FollowedRows& rows) {
        const std::int64_t at = now_ns();
        std::lock_guard guard(lock);
        for (const access::FollowedRow& r : rows.rows) {
            if (r.fields.size() < 2) continue;
            latencies_ms.push_back(static_cast<double>(at - std::stoll(r.fields[1])) / 1e6);
        }
    });
    std::mutex file_lock;  // the intake's one lock for every live file
    const std::string header = std::string(core::LIVE_HEADER) + "\n";
    std::vector<fs::path> files;
    std::vector<std::string> names;
    for (int b = 0; b < boards; ++b) {
        names.push_back(core::live_file_name("B" + std::to_string(b)));
        files.push_back(dir.path() / names.back());
    }
    std::size_t expected = 0;
    for (auto _ : state) {
        const auto step = std::chrono::nanoseconds(1'000'000'000LL / (static_cast<long long>(boards) * hz));
        const long long rows = static_cast<long long>(boards) * hz * SECONDS;
        auto next = Clock::now();
        for (long long i = 0; i < rows; ++i) {
            std::this_thread::sleep_until(next);
            next += step;
            const auto b = static_cast<std::size_t>(i % boards);
            std::string row = "2025-03-14T09:26:53," + std::to_string(now_ns()) +
                              ",10523.4,12345.6,21.5,45.2,1013.2,3.91,87,B" + std::to_string(b) + ",ws\n";
            core::append_whole(files[b], header, row, file_lock);
            core::live_file_grew(names[b]);
        }
        expected += static_cast<std::size_t>(rows);
        testsupport::wait_until(
            [&] {
                std::lock_guard guard(lock);
                return latencies_ms.size() >= expected;
            },
            30s);
    }
    access::stop_subscriber(subscriber);
    access::stop_follower();
    access::forget_live_states();
    std::lock_guard guard(lock);
    state.counters["rows"] = static_cast<double>(latencies_ms.size());
    state.counters["p50_ms"] = percentile(latencies_ms, 0.50);
    state.counters["p99_ms"] = percentile(latencies_ms, 0.99);
    state.counters["max_ms"] = percentile(latencies_ms, 1.0);
}
BENCHMARK(BM_AppendToSubscriberLatency)->Args({200, 10})->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
