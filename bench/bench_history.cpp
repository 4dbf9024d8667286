// Ticks as history grows: each tick appends one row to every shown board's live file, then makes
// the view, by the live state (only the new bytes are read) and, side by side in the same
// iterations, by the whole-file path (the whole file read, reconciled and shaped at every tick).
//
//   build/bench/bench_history --benchmark_counters_tabular=true
//
// Live files of 100,000 and 2,600,000 rows (about 28 hours and 30 days at one reading a second)
// are made in a temporary folder, removed at the end. Counters are CPU milliseconds of this
// thread per tick; `ratio` is the live state's tick over the other one.
//   BM_BoardTab/<rows>          the board tab; other = the whole-file path
//   BM_Overview10/<rows>        the overview of 10 boards; other = one cold read of the 10 files
//   BM_Overview10Whole/<rows>   the overview of 10 boards by the whole-file path, alone
//   BM_WriteRecords10/<rows>    one recording step over 10 boards; other = the whole-file step
//   BM_MemoryPerRow/<rows>     VmRSS growth of a first read, the state's bytes per row
//   BM_ResidentOverTicks        VmRSS after 10 ticks and after the last (1,000 for the live
//                               state, 40 for the whole-file path) of 10 boards, each tick 2
//                               overviews and 2 recording steps at once on their own threads
#include <benchmark/benchmark.h>

#include <time.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "access/catalogue.hpp"
#include "access/csv_text.hpp"
#include "access/live_state.hpp"
#include "access/live_tail.hpp"
#include "access/loading.hpp"
#include "access/shaping.hpp"
#include "bench/live_rows.hpp"
#include "core/clock.hpp"
#include "core/device_id.hpp"
#include "core/link_state.hpp"
#include "core/number_text.hpp"
#include "core/settings.hpp"
#include "dashboard/cards.hpp"
#include "dashboard/charts.hpp"
#include "recording/recording.hpp"

using namespace nh3;

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr int WINDOW_MIN = 240;
constexpr int SMOOTH = 5;
constexpr std::size_t BOARDS = 10;

benchrows::BenchFolder& folder() {
    static benchrows::BenchFolder f("nh3-bench-history");
    return f;
}

double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

template <typename Work>
double cpu_ms(Work&& work) {
    double t0 = thread_cpu_ms();
    work();
    return thread_cpu_ms() - t0;
}

double resident_mib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

std::string id_of(std::size_t rows, std::size_t board) {
    return "H" + std::to_string(rows) + "_" + std::to_string(board);
}

std::string row_text(access::DateTime pc, std::int64_t ts, std::size_t i, const std::string& id) {
    std::string text;
    benchrows::append_live_row(text, pc, ts, i, id);
    return text;
}

// A board's live file: `rows` readings a second apart ending a few minutes ago, then one reading
// per tick (appended one second after the last).
struct Board {
    std::string id;
    fs::path file;
    std::size_t rows = 0;
    access::DateTime next_pc = 0;
    std::int64_t next_ts = 0;

    void append_one() {
        std::ofstream(file, std::ios::app | std::ios::binary) << row_text(next_pc, next_ts, rows, id);
        next_pc += 1'000'000;
        next_ts += 1000;
        ++rows;
    }
};

std::vector<Board>& boards(std::size_t rows) {
    (void)folder();  // the data folder first
    static std::map<std::size_t, std::vector<Board>> made;
    auto it = made.find(rows);
    if (it != made.end()) return it->second;
    // Readings end 20 minutes before now; ticks add a second each.
    const access::DateTime last = access::local_datetime(core::now()) - std::int64_t{20} * 60'000'000;
    const access::DateTime first = last - static_cast<access::DateTime>(rows - 1) * 1'000'000;
    std::string text = "t_pc,ts_ms,freq_hz,r2_ohm,t_c,rh_pct,p_hpa,vbat,soc,deviceId,src\n";
    text.reserve(rows * 100);
    for (std::size_t i = 0; i < rows; ++i) {
        text += row_text(first + static_cast<access::DateTime>(i) * 1'000'000,
                         1'000'000 + static_cast<std::int64_t>(i) * 1000, i, "BOARD");
    }
    std::vector<Board> out;
    for (std::size_t b = 0; b < BOARDS; ++b) {
        Board board;
        board.id = id_of(rows, b);
        board.file = *core::live_file_path(board.id);
        std::ofstream(board.file, std::ios::binary) << text;
        board.rows = rows;
        board.next_pc = last + 1'000'000;
        board.next_ts = 1'000'000 + static_cast<std::int64_t>(rows) * 1000;
        out.push_back(std::move(board));
    }
    return made.emplace(rows, std::move(out)).first->second;
}

std::vector<std::string> ids_of(const std::vector<Board>& bs, std::size_t n) {
    std::vector<std::string> ids;
    for (std::size_t b = 0; b < n; ++b) ids.push_back(bs[b].id);
    return ids;
}

std::size_t dumped_size(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace).size(); }

// ---- the whole-file path: every tick reads, reconciles and shapes whole tables ------------------

access::TablePtr whole_windowed(const std::string& id) {
    return access::live_window_filter(access::load_data_for_whole(id), WINDOW_MIN, std::nullopt);
}

json whole_board_tab(const std::string& id) {
    access::TablePtr t = access::smooth_points(whole_windowed(id), SMOOTH, access::SMOOTHED_COLUMNS);
    t = access::even_spread_rows(t, core::MAX_TRACE_PTS);
    return dashboard::board_charts(*t);
}

json whole_overview(const std::vector<std::string>& ids) {
    std::vector<access::TablePtr> tables;
    for (const std::string& id : ids) {
        access::TablePtr t = access::load_data_for_whole(id);
        if (!t->empty()) tables.push_back(t);
    }
    access::TablePtr t = access::live_window_filter(access::join_tables(tables), WINDOW_MIN, std::nullopt);
    t = access::smooth_points(t, SMOOTH, access::SMOOTHED_COLUMNS);
    t = access::decimate_per_device(t, core::MAX_TRACE_PTS);
    return dashboard::overview_cards(*t, ids);
}

// The recording step by whole tables: the joined tables of the selection in the 6-hour window,
// and the CSV text of each board's rows later than its progress (the append itself left out).
std::size_t whole_records_step(const std::vector<std::string>& ids, std::map<std::string, access::DateTime>& progress) {
    std::vector<access::TablePtr> tables;
    for (const std::string& id : ids) {
        access::TablePtr t = access::load_data_for_whole(id);
        if (!t->empty()) tables.push_back(t);
    }
    access::TablePtr cut =
        access::live_window_filter(access::join_tables(tables), recording::COPY_WINDOW_MIN, std::nullopt);
    const access::Column* dev = cut->find("deviceId");
    const access::Column* pc = cut->find("t_pc");
    std::map<std::string, std::vector<std::size_t>> rows;
    for (std::size_t r = 0; r < cut->rows; ++r) {
        auto it = progress.find(dev->text[r]);
        if (it == progress.end() || pc->integer[r] > it->second) rows[dev->text[r]].push_back(r);
    }
    std::size_t bytes = 0;
    for (auto& [id, rs] : rows) {
        std::string text;
        access::append_csv_rows(text, *cut, recording::RECORD_COLUMNS, &rs);
        bytes += text.size();
        progress[id] = pc->integer[rs.back()];
    }
    return bytes;
}

// ---- benchmarks ---------------------------------------------------------------------------------

void report(benchmark::State& state, double live_ms, double other_ms) {
    double n = static_cast<double>(state.iterations());
    state.counters["live_ms"] = live_ms / n;
    state.counters["other_ms"] = other_ms / n;
    state.counters["ratio"] = live_ms / other_ms;
}

void BM_BoardTab(benchmark::State& state) {
    auto rows = static_cast<std::size_t>(state.range(0));
    std::vector<Board>& bs = boards(rows);
    Board& b = bs[0];
    (void)dashboard::board_content(b.id, WINDOW_MIN, SMOOTH, nullptr);  // the first read, untimed
    double live = 0, whole = 0;
    for (auto _ : state) {
        b.append_one();
        const core::TimePoint now = core::now();
        core::ClockOverride clock([now] { return now; });  // one window for both paths
        std::size_t a = 0, w = 0;
        live += cpu_ms([&] { a = dumped_size(dashboard::board_content(b.id, WINDOW_MIN, SMOOTH, nullptr)); });
        whole += cpu_ms([&] { w = dumped_size(whole_board_tab(b.id)); });
        if (a != w) state.SkipWithError("the two paths answer differently");
    }
    report(state, live, whole);
}

void BM_Overview10(benchmark::State& state) {
    auto rows = static_cast<std::size_t>(state.range(0));
    std::vector<Board>& bs = boards(rows);
    std::vector<std::string> ids = ids_of(bs, BOARDS);
    double live = 0, cold = 0;
    for (auto _ : state) {
        // One cold read of the ten files: every state made afresh.
        cold += cpu_ms([&] {
            access::forget_live_states();
            for (const std::string& id : ids) benchmark::DoNotOptimize(access::load_data_for(id)->rows);
        });
        for (Board& b : bs) b.append_one();
        live += cpu_ms(
            [&] { benchmark::DoNotOptimize(dumped_size(dashboard::overview_content(ids, WINDOW_MIN, SMOOTH, {}))); });
    }
    report(state, live, cold);
}

void BM_Overview10Whole(benchmark::State& state) {
    auto rows = static_cast<std::size_t>(state.range(0));
    std::vector<Board>& bs = boards(rows);
    std::vector<std::string> ids = ids_of(bs, BOARDS);
    (void)dashboard::overview_content(ids, WINDOW_MIN, SMOOTH, {});  // the first reads, untimed
    double live = 0, whole = 0;
    for (auto _ : state) {
        for (Board& b : bs) b.append_one();
        const core::TimePoint now = core::now();
        core::ClockOverride clock([now] { return now; });  // one window for both paths
        std::size_t a = 0, w = 0;
        live += cpu_ms([&] { a = dumped_size(dashboard::overview_content(ids, WINDOW_MIN, SMOOTH, {})); });
        whole += cpu_ms([&] { w = dumped_size(whole_overview(ids)); });
        if (a != w) state.SkipWithError("the two paths answer differently");
    }
    report(state, live, whole);
}

void BM_WriteRecords10(benchmark::State& state) {
    auto rows = static_cast<std::size_t>(state.range(0));
    std::vector<Board>& bs = boards(rows);
    std::vector<std::string> ids = ids_of(bs, BOARDS);
    fs::path records = folder().dir / ("records_" + std::to_string(rows));
    std::map<std::string, std::string> progress;
    std::map<std::string, access::DateTime> whole_progress;
    // The first steps copy the 6-hour backlog; the timed ones copy the row of each tick.
    for (auto& [id, text] : recording::write_records(ids, progress, records.string(), access::ClearMarks{}))
        progress[id] = text;
    (void)whole_records_step(ids, whole_progress);
    double live = 0, whole = 0;
    for (auto _ : state) {
        for (Board& b : bs) b.append_one();
        live += cpu_ms([&] {
            for (auto& [id, text] : recording::write_records(ids, progress, records.string(), access::ClearMarks{}))
                progress[id] = text;
        });
        whole += cpu_ms([&] { benchmark::DoNotOptimize(whole_records_step(ids, whole_progress)); });
    }
    report(state, live, whole);
}

// Resident size over ticks of 10 boards, one row appended per board per tick. Each tick makes
// `calls` calls at once on their own threads, as the request threads of several pages serve
// them: overviews and recording steps in turn. Args: 0 the live state, 1 the whole-file path;
// the number of ticks; calls per tick.
void BM_ResidentOverTicks(benchmark::State& state) {
    const bool whole = state.range(0) != 0;
    const int ticks = static_cast<int>(state.range(1));
    const int calls = static_cast<int>(state.range(2));
    std::vector<Board>& bs = boards(100000);
    std::vector<std::string> ids = ids_of(bs, BOARDS);
    fs::path records = folder().dir / "records_rss";
    std::vector<std::map<std::string, std::string>> progress(static_cast<std::size_t>(calls));
    std::vector<std::map<std::string, access::DateTime>> whole_progress(static_cast<std::size_t>(calls));
    double after_10 = 0, after_all = 0, before = resident_mib();
    for (auto _ : state) {
        for (int tick = 1; tick <= ticks; ++tick) {
            for (Board& b : bs) b.append_one();
            std::vector<std::thread> workers;
            for (int c = 0; c < calls; ++c) {
                workers.emplace_back([&, c] {
                    auto k = static_cast<std::size_t>(c);
                    if (c % 2 == 0) {
                        json j = whole ? whole_overview(ids) : dashboard::overview_content(ids, WINDOW_MIN, SMOOTH, {});
                        benchmark::DoNotOptimize(dumped_size(j));
                    } else if (whole) {
                        benchmark::DoNotOptimize(whole_records_step(ids, whole_progress[k]));
                    } else {
                        for (auto& [id, text] :
                             recording::write_records(ids, progress[k], records.string(), access::ClearMarks{})) {
                            progress[k][id] = text;
                        }
                    }
                });
            }
            for (std::thread& w : workers) w.join();
            if (tick == 10) after_10 = resident_mib();
        }
        after_all = resident_mib();
    }
    state.counters["rss_before_MiB"] = before;
    state.counters["rss_10_MiB"] = after_10;
    state.counters["rss_end_MiB"] = after_all;
    state.counters["end_over_10"] = after_all / after_10;
}

// Memory a board's live state holds: VmRSS before and after its first read, and the state's own
// count of bytes per reconciled row kept in full and per older row.
void BM_MemoryPerRow(benchmark::State& state) {
    auto rows = static_cast<std::size_t>(state.range(0));
    std::vector<Board>& bs = boards(rows);
    double rss_before = 0, rss_after = 0;
    access::LiveStateBytes bytes;
    for (auto _ : state) {
        access::forget_live_states();
        rss_before = resident_mib();
        {
            access::LiveView view = access::live_view(bs[1].file, bs[1].id);
            benchmark::DoNotOptimize(view.history);
        }
        rss_after = resident_mib();
        bytes = access::live_state_bytes();
    }
    state.counters["rss_growth_MiB"] = rss_after - rss_before;
    state.counters["rss_B_per_file_row"] = (rss_after - rss_before) * 1048576.0 / static_cast<double>(bs[1].rows);
    state.counters["kept_B_per_row"] = static_cast<double>(bytes.stored_bytes) / static_cast<double>(bytes.stored_rows);
    state.counters["older_B_per_row"] =
        bytes.older_rows == 0 ? 0.0 : static_cast<double>(bytes.older_bytes) / static_cast<double>(bytes.older_rows);
}

}  // namespace

BENCHMARK(BM_MemoryPerRow)->Arg(100000)->Arg(2600000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_BoardTab)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_BoardTab)->Arg(2600000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Overview10)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Overview10)->Arg(2600000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Overview10Whole)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WriteRecords10)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ResidentOverTicks)->Args({0, 1000, 4})->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ResidentOverTicks)->Args({1, 40, 4})->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
