// The follower of the live files: how long a row takes from its append (the intake's whole
// append and its poke) to a subscriber, at 200 boards sending 10 readings a second each. Beside
// it, the CPU time the follower's side (every thread but the appending one) spends per row, how
// many rows a subscriber's batch holds, and the machine's load average over the run: a latency
// that the follower's own work does not explain is the machine's.
//
//   build/bench/bench_follower --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <ctime>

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

// CPU seconds of the whole process, and of the calling thread alone.
double process_cpu_s() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
double thread_cpu_s() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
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
    std::size_t batches = 0;
    auto subscriber = access::run_subscriber({"bench", nullptr}, [&](const access::FollowedRows& rows) {
        const std::int64_t at = now_ns();
        std::lock_guard guard(lock);
        ++batches;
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
    const double process0 = process_cpu_s(), appender0 = thread_cpu_s();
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
    const double follower_side_s = (process_cpu_s() - process0) - (thread_cpu_s() - appender0);
    access::stop_subscriber(subscriber);
    access::stop_follower();
    access::forget_live_states();
    double load[1] = {0};
    if (::getloadavg(load, 1) != 1) load[0] = -1;
    std::lock_guard guard(lock);
    const auto rows_seen = static_cast<double>(std::max<std::size_t>(latencies_ms.size(), 1));
    state.counters["follower_side_cpu_us_per_row"] = follower_side_s * 1e6 / rows_seen;
    state.counters["rows_per_batch"] = rows_seen / static_cast<double>(std::max<std::size_t>(batches, 1));
    state.counters["load_avg_1m"] = load[0];
    state.counters["rows"] = static_cast<double>(latencies_ms.size());
    state.counters["p50_ms"] = percentile(latencies_ms, 0.50);
    state.counters["p99_ms"] = percentile(latencies_ms, 0.99);
    state.counters["max_ms"] = percentile(latencies_ms, 1.0);
}
BENCHMARK(BM_AppendToSubscriberLatency)->Args({200, 10})->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
