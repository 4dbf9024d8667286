// The alarms, measured side by side in one run:
//
//   build/bench/bench_alarms --benchmark_counters_tabular=true
//
// BM_AppendToAlarmLatency: 200 boards send 10 readings a second each for 5 s with 20 rules in
// force (each board's file made and met before); every 20th reading of a board fires an alarm
// and the next ends it. Counters: the time
// from the append of a firing row to the moment its change is handed to the outputs (after the
// saved states and the journal, where the console line, the broker message and the web hook's
// request are queued), p50/p99/max in ms (goal p99 <= 100 ms).
//
// BM_IngestWithRules: rows appended as fast as the intake can, in batches, with the follower and
// the alarm job running, alternately with no rules and with 20 rules. Counter `rules_over_none`:
// throughput with the rules over throughput without (goal >= 0.95).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "access/exposure_state.hpp"
#include "access/follower.hpp"
#include "access/live_tail.hpp"
#include "alarms/rule_store.hpp"
#include "alarms/station_alarms.hpp"
#include "core/live_growth.hpp"
#include "core/live_layout.hpp"
#include "core/settings.hpp"
#include "core/whole_append.hpp"
#include "intake/live_files.hpp"
#include "tests/support/station.hpp"

using namespace nh3;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// 19 rules that hold no alarm at these readings, and one on freq_hz that fires above 0.5.
std::string twenty_rules() {
    std::string text = R"({"rules": [{"name": "fires", "value": "freq_hz", "above": 0.5})";
    const char* values[] = {"t_c", "rh_pct", "p_hpa", "vbat", "soc", "r2_ohm", "nh3_ppm"};
    for (int i = 0; i < 18; ++i) {
        text += R"(, {"name": "quiet )" + std::to_string(i) + R"(", "value": ")" + values[i % 7] +
                R"(", "above": 1e12, "for_s": 5})";
    }
    text += R"(, {"name": "silence", "silent_for_s": 60}]})";
    return text;
}

struct Stack {
    testsupport::TempDir dir;
    explicit Stack(const std::string& rules) {
        core::settings_at_start().DATA_DIR = dir.path();
        testsupport::write_file(dir.path() / "alarms.json", rules);
        access::forget_live_states();
        access::start_follower();
        access::start_exposure();
        alarms::start_alarms();
    }
    ~Stack() {
        alarms::stop_alarms();
        access::stop_exposure();
        access::stop_follower();
        access::forget_live_states();
    }
};

// A row at the PC time now, as the intake writes it (an old time would make every board silent),
// with a device time of its own (a repeated reading is a copy, which no job evaluates again).
std::string row(int board, bool high) {
    static std::atomic<long long> ts{0};
    return intake::pc_time_iso_now() + "," + std::to_string(++ts) + "," + std::string(high ? "1" : "0") +
           ",12345.6,21.5,45.2,1013.2,3.91,87,B" + std::to_string(board) + ",ws\n";
}

void BM_AppendToAlarmLatency(benchmark::State& state) {
    constexpr int BOARDS = 200, HZ = 10, SECONDS = 5, EVERY = 20;
    Stack stack(twenty_rules());
    std::mutex lock;
    std::map<std::string, Clock::time_point> fired_at;  // board -> append of its latest firing row
    std::vector<double> latencies_ms;
    alarms::add_alarm_listener([&](const alarms::AlarmEvent& e) {
        if (e.change != alarms::Change::Fired) return;
        const auto now = Clock::now();
        std::lock_guard guard(lock);
        auto it = fired_at.find(e.board);
        if (it != fired_at.end()) {
            latencies_ms.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
        }
    });
    std::mutex file_lock;
    const std::string header = std::string(core::LIVE_HEADER) + "\n";
    std::size_t firing_rows = 0;
    // Every board's file made and met first: what is measured is a running station.
    for (int b = 0; b < BOARDS; ++b) {
        const std::string name = core::live_file_name("B" + std::to_string(b));
        core::append_whole(stack.dir.path() / name, header, row(b, false), file_lock);
        core::live_file_grew(name);
    }
    testsupport::wait_until(
        [&] {
            return alarms::board_alarms("B" + std::to_string(BOARDS - 1)).size() == 20 &&
                   alarms::board_alarms("B0").size() == 20;
        },
        30s);
    for (auto _ : state) {
        const auto step = std::chrono::nanoseconds(1'000'000'000LL / (BOARDS * HZ));
        auto next = Clock::now();
        for (long long i = 0; i < static_cast<long long>(BOARDS) * HZ * SECONDS; ++i) {
            std::this_thread::sleep_until(next);
            next += step;
            const int b = static_cast<int>(i % BOARDS);
            const bool high = (i / BOARDS) % EVERY == EVERY / 2;
            const std::string name = core::live_file_name("B" + std::to_string(b));
            if (high) {
                std::lock_guard guard(lock);
                fired_at["B" + std::to_string(b)] = Clock::now();
                ++firing_rows;
            }
            core::append_whole(stack.dir.path() / name, header, row(b, high), file_lock);
            core::live_file_grew(name);
        }
        testsupport::wait_until(
            [&] {
                std::lock_guard guard(lock);
                return latencies_ms.size() >= firing_rows;
            },
            30s);
    }
    std::lock_guard guard(lock);
    state.counters["alarms"] = static_cast<double>(latencies_ms.size());
    state.counters["p50_ms"] = percentile(latencies_ms, 0.50);
    state.counters["p90_ms"] = percentile(latencies_ms, 0.90);
    state.counters["p99_ms"] = percentile(latencies_ms, 0.99);
    state.counters["max_ms"] = percentile(latencies_ms, 1.0);
}
BENCHMARK(BM_AppendToAlarmLatency)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_IngestWithRules(benchmark::State& state) {
    constexpr int BOARDS = 200, BATCH = 2000;
    Stack stack(R"({"rules": []})");
    const std::string none = R"({"rules": []})", twenty = twenty_rules();
    std::mutex file_lock;
    const std::string header = std::string(core::LIVE_HEADER) + "\n";
    double none_ms = 0, rules_ms = 0;
    long long k = 0;
    auto batch = [&] {
        const auto t0 = Clock::now();
        for (int i = 0; i < BATCH; ++i, ++k) {
            const int b = static_cast<int>(k % BOARDS);
            const std::string name = core::live_file_name("B" + std::to_string(b));
            core::append_whole(stack.dir.path() / name, header, row(b, k % 97 == 0), file_lock);
            core::live_file_grew(name);
        }
        return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    };
    for (auto _ : state) {
        alarms::write_rules(none);
        none_ms += batch();
        alarms::write_rules(twenty);
        rules_ms += batch();
    }
    state.counters["none_us_per_row"] = none_ms * 1000.0 / (static_cast<double>(state.iterations()) * BATCH);
    state.counters["rules_us_per_row"] = rules_ms * 1000.0 / (static_cast<double>(state.iterations()) * BATCH);
    state.counters["rules_over_none"] = none_ms / rules_ms;
}
BENCHMARK(BM_IngestWithRules)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
