// One recording step and one view download over 2 boards with 100,000 rows each in the window:
// in-process, and whole-process through the station's HTTP door, side by side.
//
//   build/bench/bench_recording --benchmark_counters_tabular=true
//
// Steps: "first" copies every row (empty progress, fresh records folder each time); "steady" is
// a tick that finds nothing new, the cost every recording page pays once a second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/loading.hpp"
#include "access/shaping.hpp"
#include "core/settings.hpp"
#include "dashboard/download.hpp"
#include "recording/recording.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/recording_fixtures.hpp"
#include "tests/support/station.hpp"

using namespace nh3;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace nh3::testsupport;

// Rows times the 120 ms spacing in live_file_text must equal SPAN_S: 100,000 × 0.12 s = 12,000 s =
// 200 minutes. Raising the row count alone would date the last rows in the future.
constexpr int ROWS_PER_BOARD = 100000;
// The 240-minute view leaves 40 minutes of slack, so a long run of the benchmarks does not lose
// its oldest rows out of the window while timing.
constexpr int SPAN_S = 200 * 60;  // inside both the 6-hour copy window and a 240-minute view
const std::vector<std::string> BOARDS = {"BENCH_A", "BENCH_B"};

// A live file as the intake writes it: one reading every 120 ms over the last 200 minutes.
std::string live_file_text(const std::string& id, std::chrono::system_clock::time_point now) {
    std::string text = LIVE_HEADER + "\n";
    text.reserve(static_cast<std::size_t>(ROWS_PER_BOARD) * 96);
    auto start = now - std::chrono::seconds(SPAN_S);
    for (int i = 0; i < ROWS_PER_BOARD; ++i) {
        // Row 0 falls exactly on the start and row 99,999 at 11,999.88 s, 120 ms before now.
        auto t = start + std::chrono::milliseconds(120LL * i);
        text += local_time_text(t, 'T');
        // The ts_ms column advances by the same 120 ms as the PC time, from 120,000 to 12,119,880,
        // so the two clocks never drift apart. The resistance cycles through 977 values, 12000.678
        // to 12976.678; the other readings stay constant.
        text += "," + std::to_string(120000LL + 120LL * i) + ",10523.4," + std::to_string(12000 + i % 977) +
                ".678,21.5,45.25,1013.2,3.912,87," + id + ",ws\n";
    }
    return text;
}

// Sums the regular files at every depth. A folder that does not exist counts as 0, because opening
// it with an error code yields the end iterator; errors met later, while walking or sizing, throw.
std::uintmax_t folder_bytes(const fs::path& folder) {
    std::uintmax_t total = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_regular_file()) total += it->file_size();
    }
    return total;
}

// Members are destroyed in reverse order, so the station goes before the folders it may still be
// writing to. Keep it declared last.
struct World {
    TempDir data;     // in-process data folder
    TempDir records;  // records folders of every run
    std::unique_ptr<Station> station;
};

// Built on the first call and shared by every benchmark here. Callers fetch it ahead of their
// timed loop, which keeps the cost of writing files and starting the station out of the results.
World& world() {
    // Destroyed at exit, which stops the station.
    static std::unique_ptr<World> made = [] {
        auto w_ptr = std::make_unique<World>();
        World& w = *w_ptr;
        // Taken once, so both boards get the same timestamps.
        auto now = std::chrono::system_clock::now();
        fs::create_directories(w.data.path());
        w.station = std::make_unique<Station>(
            Ports::pick(), std::map<std::string, std::string>{}, true, [&](const fs::path& folder) {
                fs::create_directories(folder / "data");
                for (const auto& id : BOARDS) {
                    write_file(folder / "data" / ("live_" + id + ".csv"), live_file_text(id, now));
                }
            });
        // Both sides read the same bytes: the in-process folder is a copy of what the station was
        // given. This has to follow the station's construction, whose callback writes the files.
        for (const auto& id : BOARDS) {
            fs::copy_file(w.station->data_dir() / ("live_" + id + ".csv"), w.data.path() / ("live_" + id + ".csv"));
        }
        core::settings_at_start().DATA_DIR = w.data.path();
        w.station->wait_ready();
        return w_ptr;
    }();
    return *made;
}

// --------------------------------------------------------------------- in-process

// The floor of every step and download: loading both boards and cutting the window.
void BM_LoadAndWindow(benchmark::State& state) {
    // Called for its side effects alone: the live files and DATA_DIR must be in place before
    // loading.
    world();
    for (auto _ : state) {
        auto table = nh3::access::live_window_filter(nh3::access::load_data_multi(BOARDS), recording::COPY_WINDOW_MIN,
                                                     std::nullopt);
        benchmark::DoNotOptimize(table);
    }
}

void BM_RecordingStepFirst(benchmark::State& state) {
    World& w = world();
    std::uintmax_t bytes = 0;
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A new name for each iteration, first0, first1 and so on. Naming, measuring and deleting
        // the folder all happen with the timer paused, so only write_records is timed.
        fs::path dir = w.records.path() / ("first" + std::to_string(n++));
        state.ResumeTiming();
        auto updates = recording::write_records(BOARDS, {}, dir.string(), nh3::access::ClearMarks{});
        benchmark::DoNotOptimize(updates);
        state.PauseTiming();
        bytes = folder_bytes(dir);
        fs::remove_all(dir);
        state.ResumeTiming();
    }
    state.counters["bytes_written"] = static_cast<double>(bytes);
    // A fixed 200,000, not a count of what was written; the 2.0 stands for the two entries of
    // BOARDS and must follow that list.
    state.counters["rows"] = 2.0 * ROWS_PER_BOARD;
}

void BM_RecordingStepSteady(benchmark::State& state) {
    World& w = world();
    fs::path dir = w.records.path() / "steady";
    // The untimed first copy supplies the progress. The loop passes that same progress each time
    // and never updates it, so all iterations do the same work.
    auto latest = recording::write_records(BOARDS, {}, dir.string(), nh3::access::ClearMarks{});
    std::uintmax_t before = folder_bytes(dir);
    for (auto _ : state) {
        auto updates = recording::write_records(BOARDS, latest, dir.string(), nh3::access::ClearMarks{});
        benchmark::DoNotOptimize(updates);
    }
    // Growth over the whole run, not per iteration; 0 means the steady steps wrote nothing.
    state.counters["bytes_written"] = static_cast<double>(folder_bytes(dir) - before);
    // The library may call this function several times while choosing an iteration count, and each
    // call needs to start without the earlier records.
    fs::remove_all(dir);
}

void BM_DownloadBuild(benchmark::State& state) {
    world();
    std::size_t bytes = 0;
    for (auto _ : state) {
        // The argument is the smoothing, 1 or 5 as registered below. When no file comes back, the
        // size is reported as 0.
        auto file = dashboard::build_view_file(BOARDS, 240, state.range(0), {});
        bytes = file ? file->content.size() : 0;
        benchmark::DoNotOptimize(file);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}

// --------------------------------------------------------------------- whole process

void BM_HttpRecordingStepFirst(benchmark::State& state) {
    World& w = world();
    std::uintmax_t bytes = 0;
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::path dir = w.records.path() / ("http-first" + std::to_string(n++));
        state.ResumeTiming();
        // The empty rec_last_ts object plays the part of the empty progress in
        // BM_RecordingStepFirst. The station writes straight into the folder named here, which is
        // why its size can be read from this process.
        HttpReply r = call_handler(w.station->ports().dash, "write_records",
                                   {{"devs.value", BOARDS},
                                    {"rec_on.data", true},
                                    {"rec_last_ts.data", json::object()},
                                    {"rec-dir.value", dir.string()}});
        state.PauseTiming();
        if (r.status != 200) state.SkipWithError(("write_records answered " + std::to_string(r.status)).c_str());
        bytes = folder_bytes(dir);
        fs::remove_all(dir);
        state.ResumeTiming();
    }
    state.counters["bytes_written"] = static_cast<double>(bytes);
}

void BM_HttpRecordingStepSteady(benchmark::State& state) {
    World& w = world();
    fs::path dir = w.records.path() / "http-steady";
    json inputs = {{"devs.value", BOARDS},
                   {"rec_on.data", true},
                   {"rec_last_ts.data", json::object()},
                   {"rec-dir.value", dir.string()}};
    HttpReply first = call_handler(w.station->ports().dash, "write_records", inputs);
    // Progress travels through the caller: the handler returns it as an output and expects it back
    // as an input. Without this line every call would start again from empty progress.
    inputs["rec_last_ts.data"] = first.json()["outputs"]["rec_last_ts.data"];
    std::uintmax_t before = folder_bytes(dir);
    for (auto _ : state) {
        HttpReply r = call_handler(w.station->ports().dash, "write_records", inputs);
        if (r.status != 200) state.SkipWithError("write_records failed");
    }
    state.counters["bytes_written"] = static_cast<double>(folder_bytes(dir) - before);
    fs::remove_all(dir);
}

void BM_HttpDownload(benchmark::State& state) {
    World& w = world();
    std::size_t answer = 0, content = 0;
    for (auto _ : state) {
        HttpReply r = call_handler(w.station->ports().dash, "on_download",
                                   {{"devs.value", BOARDS}, {"win_min.value", 240}, {"smooth.value", state.range(0)}});
        if (r.status != 200) state.SkipWithError("on_download failed");
        // Parsing the large answer is the benchmark's own work, so it is kept off the clock.
        state.PauseTiming();
        answer = r.body.size();
        content = r.json()["outputs"]["download.data"]["content"].get<std::string>().size();
        state.ResumeTiming();
    }
    // The whole JSON body, where each newline of the file is escaped to two characters; "bytes" is
    // the unwrapped content, comparable with BM_DownloadBuild.
    state.counters["answer_bytes"] = static_cast<double>(answer);
    state.counters["bytes"] = static_cast<double>(content);
}

BENCHMARK(BM_LoadAndWindow)->Unit(benchmark::kMillisecond);
// The count is fixed because each iteration copies all 200,000 rows, and the library, which looks
// at timed work, would not allow for the paused cleanup.
BENCHMARK(BM_RecordingStepFirst)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RecordingStepSteady)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DownloadBuild)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HttpRecordingStepFirst)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_HttpRecordingStepSteady)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HttpDownload)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond);

}  // namespace

// Stays outside the unnamed namespace, since it defines main.
BENCHMARK_MAIN();
