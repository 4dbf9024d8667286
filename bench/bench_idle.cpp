// Idle is idle: the whole station, started on a data folder of many live files and forwarding to a
// local broker, then left alone (no board sends, no page is open). What it costs then, in CPU time
// over the idle span (from /proc) and in wake-ups of its threads, at 200, 2,000 and 20,000 files.
//
//   build/bench/bench_idle --benchmark_counters_tabular=true
// NH3_IDLE_SPAN_S sets the idle span in seconds (default 20).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "bench/process_usage.hpp"
#include "core/live_layout.hpp"
#include "tests/support/mqtt_broker.hpp"
#include "tests/support/station.hpp"

using namespace nh3;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;
using namespace nh3::testsupport;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

const std::string CONNECTED = "[MQTT] connect\u00e9 \u00e0 ";

std::chrono::seconds idle_span() {
    const char* text = std::getenv("NH3_IDLE_SPAN_S");
    long seconds = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
    return std::chrono::seconds(seconds > 0 ? seconds : 20);
}

// `files` live files in the station's data folder, each with its header and one reading.
void write_live_files(const fs::path& folder, long files) {
    const fs::path data = folder / "data";
    fs::create_directories(data);
    for (long i = 0; i < files; ++i) {
        const std::string id = "IDLE_" + std::to_string(i);
        write_file(data / core::live_file_name(id), std::string(core::LIVE_HEADER) + "\n2025-03-14T09:26:53," +
                                                        std::to_string(1000 + i) +
                                                        ",10523.4,12345.6,21.5,45.2,1013.2,3.91,87," + id + ",tcp\n");
    }
}

long readings_received(const Subscriber& sub) {
    long n = 0;
    for (const Message& m : sub.messages()) n += m.topic.ends_with("/reading") ? 1 : 0;
    return n;
}

// Whether forwarding saved, for every live file, a cursor after its last row: the work of the
// start is over.
bool cursors_at_ends(const fs::path& data, long files) {
    const fs::path state = data / ".forward";
    long at_end = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(state, ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.ends_with(".cursor")) continue;
        const fs::path live = data / name.substr(0, name.size() - std::string_view(".cursor").size());
        const std::string text = read_file(entry.path());
        std::error_code size_ec;
        const auto size = fs::file_size(live, size_ec);
        if (!size_ec && text.rfind(std::to_string(size) + " ", 0) == 0) ++at_end;
    }
    return at_end >= files;
}

// Args: live files, forwarding on (1) or off (0). Off, nothing tells when the start's first
// reading of every file is over, so the span may still hold some of it.
void BM_IdleStation(benchmark::State& state) {
    const long files = state.range(0);
    const bool forwarding = state.range(1) != 0;
    const std::chrono::seconds span = idle_span();
    for (auto _ : state) {
        Broker broker;
        Subscriber sub(broker.port(), "nh3/idle/#");
        if (!sub.wait_subscribed(10s)) {
            state.SkipWithError("no subscriber on the broker");
            break;
        }
        std::map<std::string, std::string> env;
        if (forwarding) env = {{"MQTT_URL", broker.url()}, {"STATION_ID", "idle"}, {"MQTT_FROM", "start"}};
        const auto t0 = Clock::now();
        Station st(Ports::pick(), env, true, [&](const fs::path& folder) { write_live_files(folder, files); });
        // Ready: listening, and (with forwarding) every file's reading at the broker and every
        // cursor saved after it, so the start's own work is over before the idle span.
        bool ready = st.wait_ready(120s);
        if (ready && forwarding) {
            ready = st.wait_for_out(CONNECTED, 60s) &&
                    wait_until([&] { return readings_received(sub) >= files; }, 900s) &&
                    wait_until([&] { return cursors_at_ends(st.data_dir(), files); }, 120s);
        }
        if (!ready) {
            state.SkipWithError("the station did not get ready");
            break;
        }
        state.counters["start_s"] = Seconds(Clock::now() - t0).count();

        const double cpu0 = benchusage::proc_cpu_seconds(st.pid());
        const long switches0 = benchusage::proc_context_switches(st.pid());
        const auto idle0 = Clock::now();
        std::this_thread::sleep_for(span);  // the station is left alone: this span is what is measured
        const double idle_s = Seconds(Clock::now() - idle0).count();
        const double cpu_s = benchusage::proc_cpu_seconds(st.pid()) - cpu0;
        const long switches = benchusage::proc_context_switches(st.pid()) - switches0;

        state.SetIterationTime(idle_s);
        state.counters["idle_cpu_pct_of_core"] = 100.0 * cpu_s / idle_s;
        state.counters["wakeups_per_s"] = static_cast<double>(switches) / idle_s;
        state.counters["rss_mib"] = static_cast<double>(benchusage::proc_status_kib(st.pid(), "VmRSS")) / 1024.0;
    }
}
BENCHMARK(BM_IdleStation)
    ->ArgNames({"files", "forwarding"})
    ->Args({200, 1})
    ->Args({2000, 1})
    ->Args({20000, 1})
    ->Unit(benchmark::kSecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
