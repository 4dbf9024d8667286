// Data access: cold reads of live files against a plain parsing floor, the board-tab pipeline,
// and the memory the reader's cache holds per row.
//
// Live files of 100,000 and 2,600,000 rows (about 28 hours and 30 days at one reading a second)
// are generated into a temporary folder, removed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>

#include "access/catalogue.hpp"
#include "access/csv_text.hpp"
#include "access/live_state.hpp"
#include "access/live_tail.hpp"
#include "access/loading.hpp"
#include "access/parallel_read.hpp"
#include "access/shaping.hpp"
#include "bench/live_rows.hpp"
#include "core/clock.hpp"
#include "core/device_id.hpp"
#include "core/number_text.hpp"
#include "core/settings.hpp"

using namespace nh3;

namespace fs = std::filesystem;

namespace {

benchrows::BenchFolder& folder() {
    static benchrows::BenchFolder f("nh3-bench-access");
    return f;
}

// The moment the generated files end: the last row is one second before it.
const core::TimePoint& end_moment() {
    static const core::TimePoint t = core::now();
    return t;
}

// `restarted`: the board's device clock starts again halfway, so the reconciliation cannot take
// its fast path (device times that rise through the whole file).
std::string id_for(std::size_t rows, bool restarted = false) {
    return "BENCH_" + std::to_string(rows) + (restarted ? "_restarted" : "");
}

// A live file as the intake writes it: one reading a second, values that vary like a board's.
fs::path live_file(std::size_t rows, bool restarted = false) {
    static std::map<std::string, fs::path> made;
    auto it = made.find(id_for(rows, restarted));
    if (it != made.end()) return it->second;
    fs::path file = folder().dir / core::live_file_name(id_for(rows, restarted));
    std::string text = "t_pc,ts_ms,freq_hz,r2_ohm,t_c,rh_pct,p_hpa,vbat,soc,deviceId,src\n";
    text.reserve(rows * 100);
    const access::DateTime last = access::local_datetime(end_moment()) - 1000000;
    const access::DateTime first = last - static_cast<access::DateTime>(rows - 1) * 1000000;
    std::int64_t ts = 1234567;
    for (std::size_t i = 0; i < rows; ++i) {
        ts += 1000 + static_cast<std::int64_t>(i % 7);
        if (restarted && i == rows / 2) ts = 1234567;
        benchrows::append_live_row(text, first + static_cast<access::DateTime>(i) * 1000000, ts, i, id_for(rows));
    }
    std::ofstream(file, std::ios::binary) << text;
    made[id_for(rows, restarted)] = file;
    return file;
}

// ---- the floor: split lines, split fields, convert the numbers --------------------------------

struct FloorResult {
    std::vector<double> numbers[8];
    std::size_t rows = 0;
};

void floor_read(const fs::path& file, std::string& buffer, FloorResult& out, std::size_t expect_rows) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("open failed");
    std::size_t size = fs::file_size(file);
    if (buffer.size() < size) buffer.resize(size);
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::read(fd, buffer.data() + got, size - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    for (auto& v : out.numbers) v.reserve(expect_rows);
    const char* p = buffer.data();
    const char* end = p + got;
    p = static_cast<const char*>(std::memchr(p, '\n', got)) + 1;  // header
    while (p < end) {
        auto* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        if (nl == nullptr) break;
        int field = 0;
        const char* s = p;
        while (s <= nl) {
            auto* comma = static_cast<const char*>(std::memchr(s, ',', static_cast<std::size_t>(nl - s)));
            const char* f_end = comma ? comma : nl;
            if (field >= 1 && field <= 8) {
                double v = 0;
                auto res = std::from_chars(s, f_end, v);
                out.numbers[field - 1].push_back(res.ec == std::errc() ? v : NAN);
            }
            ++field;
            s = f_end + 1;
        }
        ++out.rows;
        p = nl + 1;
    }
}

// The floor keeps its buffer and its output vectors between reads: it pays the parsing only.
void BM_ReadFloor(benchmark::State& state) {
    auto rows = static_cast<std::size_t>(state.range(0));
    fs::path file = live_file(rows);
    std::string buffer;
    FloorResult out;
    floor_read(file, buffer, out, rows);  // one untimed pass touches the memory
    for (auto _ : state) {
        for (auto& v : out.numbers) v.clear();
        out.rows = 0;
        floor_read(file, buffer, out, rows);
        if (out.rows != rows) state.SkipWithError("floor row count");
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(file)));
}

// ---- the tolerant reader ------------------------------------------------------------------------

void BM_ReadCsvSafe(benchmark::State& state) {
    auto rows = static_cast<std::size_t>(state.range(0));
    fs::path file = live_file(rows);
    // Two untimed reads: from the third on, a read reuses the storage of the table it replaced
    // two reads before, as at every tick of an open page.
    for (int i = 0; i < 2; ++i) (void)access::_read_csv_safe(file);
    for (auto _ : state) {
        access::TablePtr t = access::_read_csv_safe(file);  // a full read each time; the cache entry is replaced
        if (t->rows != rows) state.SkipWithError("reader row count");
        benchmark::DoNotOptimize(t);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(file)));
}

// The memory the cache holds for one file's table, per row, and the storage kept from tables let
// go for the next reads (all files together, in MB).
void BM_CacheMemoryPerRow(benchmark::State& state) {
    auto rows = static_cast<std::size_t>(state.range(0));
    fs::path file = live_file(rows);
    for (int i = 0; i < 3; ++i) (void)access::_read_csv_safe(file);  // steady state
    double held = 0, spare = 0;
    for (auto _ : state) {
        access::TablePtr t = access::_read_csv_safe(file);
        held = static_cast<double>(access::heap_bytes(*t));
        spare = static_cast<double>(access::spare_bytes());
    }
    state.counters["cache_bytes_per_row"] = held / static_cast<double>(rows);
    state.counters["kept_spare_MB"] = spare / 1e6;
    state.counters["file_bytes_per_row"] = static_cast<double>(fs::file_size(file)) / static_cast<double>(rows);
}

// ---- the board tab at one tick ------------------------------------------------------------------

void BM_LoadDataFor(benchmark::State& state) {
    auto rows = static_cast<std::size_t>(state.range(0));
    bool restarted = state.range(1) != 0;
    (void)live_file(rows, restarted);
    core::ClockOverride clock([] { return end_moment(); });
    for (int i = 0; i < 2; ++i) (void)access::load_data_for(id_for(rows, restarted));  // untimed, as above
    std::size_t kept = 0;
    for (auto _ : state) {
        access::TablePtr t = access::load_data_for(id_for(rows, restarted));
        // After a restart, the readings whose device times come again are dropped.
        bool expected =
            restarted ? t->rows > 0 && t->rows <= core::MAX_POINTS : t->rows == std::min(rows, core::MAX_POINTS);
        if (!expected) state.SkipWithError("load row count");
        kept = t->rows;
        benchmark::DoNotOptimize(t);
    }
    state.counters["rows_kept"] = static_cast<double>(kept);
}

void BM_BoardTabPipeline(benchmark::State& state) {
    auto rows = static_cast<std::size_t>(state.range(0));
    (void)live_file(rows);
    core::ClockOverride clock([] { return end_moment(); });
    for (int i = 0; i < 2; ++i) (void)access::load_data_for(id_for(rows));  // untimed, as above
    for (auto _ : state) {
        access::TablePtr t = access::load_data_for(id_for(rows));
        t = access::live_window_filter(t, 30, std::nullopt);
        t = access::smooth_points(t, 5, access::SMOOTHED_COLUMNS);
        t = access::even_spread_rows(t, core::MAX_TRACE_PTS);
        if (t->rows != 1800) state.SkipWithError("window row count");
        benchmark::DoNotOptimize(t);
    }
}

// The rows a board's table keeps after a read of its live state.
std::size_t cold_read_kept(const fs::path& file, std::size_t rows) {
    access::LiveView view = access::live_view(file, id_for(rows));
    return view.history ? view.history->shown_rows() : 0;
}

// The first read of a board's live state (every row parsed, reconciled into the state; no table
// made of it) beside the
// parsing floor, in the same iterations: speed_ratio is the floor's time over the cold read's
// (at least 0.8 is the goal).
void BM_ColdStateVsFloor(benchmark::State& state) {
    auto rows = static_cast<std::size_t>(state.range(0));
    fs::path file = live_file(rows);
    core::ClockOverride clock([] { return end_moment(); });
    std::string buffer;
    FloorResult out;
    floor_read(file, buffer, out, rows);
    // CPU time of this thread: steadier than the wall clock on a machine shared with others.
    auto cpu_s = [] {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    };
    double floor_s = 0, cold_s = 0;
    for (auto _ : state) {
        for (auto& v : out.numbers) v.clear();
        out.rows = 0;
        double t0 = cpu_s();
        floor_read(file, buffer, out, rows);
        double t1 = cpu_s();
        access::forget_live_states();
        double t2 = cpu_s();
        const std::size_t kept = cold_read_kept(file, rows);
        double t3 = cpu_s();
        if (kept != std::min(rows, core::MAX_POINTS)) state.SkipWithError("cold read row count");
        floor_s += t1 - t0;
        cold_s += t3 - t2;
    }
    double n = static_cast<double>(state.iterations());
    state.counters["floor_ms"] = floor_s * 1e3 / n;
    state.counters["cold_ms"] = cold_s * 1e3 / n;
    state.counters["speed_ratio"] = floor_s / cold_s;
}

// The same cold read by the wall clock, cut into parts read on both cores and in one piece after
// another, beside the floor, in the same iterations: par_ratio and serial_ratio are the floor's
// time over each read's (at least 0.8 is the goal for the read on both cores).
void BM_WholeReadCoresVsFloor(benchmark::State& state) {
    auto rows = static_cast<std::size_t>(state.range(0));
    fs::path file = live_file(rows);
    core::ClockOverride clock([] { return end_moment(); });
    std::string buffer;
    FloorResult out;
    floor_read(file, buffer, out, rows);
    const std::size_t parts = access::parallel_part_bytes();
    auto wall_s = [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
    auto cold = [&](std::size_t part_bytes) {
        access::set_parallel_part_bytes(part_bytes);
        access::forget_live_states();
        double t0 = wall_s();
        const std::size_t kept = cold_read_kept(file, rows);
        double t1 = wall_s();
        if (kept != std::min(rows, core::MAX_POINTS)) state.SkipWithError("cold read row count");
        return t1 - t0;
    };
    double floor_s = 0, par_s = 0, serial_s = 0;
    for (auto _ : state) {
        for (auto& v : out.numbers) v.clear();
        out.rows = 0;
        double t0 = wall_s();
        floor_read(file, buffer, out, rows);
        floor_s += wall_s() - t0;
        par_s += cold(parts);
        serial_s += cold(std::size_t{1} << 40);  // one part: read serially
    }
    access::set_parallel_part_bytes(parts);
    double n = static_cast<double>(state.iterations());
    state.counters["floor_ms"] = floor_s * 1e3 / n;
    state.counters["par_ms"] = par_s * 1e3 / n;
    state.counters["serial_ms"] = serial_s * 1e3 / n;
    state.counters["par_ratio"] = floor_s / par_s;
    state.counters["serial_ratio"] = floor_s / serial_s;
}

}  // namespace

BENCHMARK(BM_WholeReadCoresVsFloor)->Arg(100000)->Arg(2600000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ColdStateVsFloor)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ColdStateVsFloor)->Arg(2600000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadFloor)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadCsvSafe)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFloor)->Arg(2600000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ReadCsvSafe)->Arg(2600000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CacheMemoryPerRow)->Arg(100000)->Arg(2600000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_LoadDataFor)->Args({100000, 0})->Args({100000, 1})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadDataFor)->Args({2600000, 0})->Args({2600000, 1})->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BoardTabPipeline)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoardTabPipeline)->Arg(2600000)->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK_MAIN();
