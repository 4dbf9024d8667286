// The station's start, whole process: from the spawn to the first answered overview and to the
// overview with every board's history read, for 10 boards with 30 days of history (a reading
// every 10 s) and with a year (a reading a minute), with the states saved at the last orderly stop
// and without them (data/.state/ deleted), side by side in one run; then after a SIGKILL, the
// start with rows appended since the last save.
//
//   build/bench/bench_start --benchmark_counters_tabular=true
//
// Counters: first_ms (the first overview answer), full_ms (the first one with every board's
// history read), rows_since_save (per board, after a SIGKILL).
#include <benchmark/benchmark.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/csv_text.hpp"
#include "bench/live_rows.hpp"
#include "core/clock.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/station.hpp"

using namespace nh3;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int BOARDS = 10;

std::string board(int b) { return "START_" + std::to_string(b + 1); }

// Rows of one board: `rows` readings `every_s` apart from PC time `first_pc` on, the first of them
// the board's reading number `first_index`.
std::string board_rows(const std::string& id, std::size_t rows, int every_s, std::size_t first_index,
                       access::DateTime first_pc) {
    std::string text;
    text.reserve(rows * 110);
    const access::DateTime step = static_cast<access::DateTime>(every_s) * 1000000;
    for (std::size_t i = 0; i < rows; ++i) {
        const access::DateTime pc = first_pc + static_cast<access::DateTime>(i) * step;
        benchrows::append_live_row(text, pc, static_cast<std::int64_t>(first_index + i) * every_s * 1000,
                                   first_index + i, id);
    }
    return text;
}

// A station over 10 boards of generated history, its states saved by an orderly stop.
struct History {
    std::size_t rows;
    int every_s;
    std::unique_ptr<testsupport::Station> station;
    // Where rows appended later go on: the next reading number and PC time.
    std::size_t next_index = 0;
    access::DateTime next_pc = 0;
    History(int days, int every_s_) : rows(static_cast<std::size_t>(days * 86400 / every_s_)), every_s(every_s_) {
        const access::DateTime end = access::local_datetime(core::now());
        const access::DateTime first = end - static_cast<access::DateTime>(rows) * every_s * 1000000;
        next_index = rows;
        next_pc = end;
        station = std::make_unique<testsupport::Station>(
            testsupport::Ports::pick(), std::map<std::string, std::string>{{"NH3_LOG_READINGS", "0"}}, true,
            [&](const fs::path& folder) {
                fs::create_directories(folder / "data");
                for (int b = 0; b < BOARDS; ++b) {
                    std::ofstream(folder / "data" / ("live_" + board(b) + ".csv"), std::ios::binary)
                        << "t_pc,ts_ms,freq_hz,r2_ohm,t_c,rh_pct,p_hpa,vbat,soc,deviceId,src\n"
                        << board_rows(board(b), rows, every_s, 0, first);
                }
            });
        (void)until_full();
        stop_orderly();
    }
    std::vector<std::string> ids() const {
        std::vector<std::string> out;
        for (int b = 0; b < BOARDS; ++b) out.push_back(board(b));
        return out;
    }
    nlohmann::json overview() const {
        nlohmann::json inputs = {{"tabs.value", "overview"},       {"devs.value", ids()}, {"smooth.value", 1},
                                 {"clear_after_ts.data", nullptr}, {"win_min.value", 30}, {"tick.n_intervals", 1}};
        try {
            testsupport::HttpReply r = testsupport::call_handler(station->ports().dash, "render_tab", inputs);
            if (r.status != 200) return nullptr;
            return r.json();
        } catch (const std::exception&) {
            return nullptr;  // not listening yet
        }
    }
    // Milliseconds from now to the first answered overview, and to the one with every history read.
    std::pair<double, double> until_full() const {
        const auto start = Clock::now();
        double first = -1;
        while (Clock::now() - start < std::chrono::minutes(5)) {
            nlohmann::json answer = overview();
            double at = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            if (!answer.is_null()) {
                if (first < 0) first = at;
                std::string text = answer.dump();
                bool full = text.find("lecture de l'historique") == std::string::npos;
                for (int b = 0; b < BOARDS && full; ++b) full = text.find(board(b)) != std::string::npos;
                if (full) return {first, at};
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return {first, -1};
    }
    void stop_orderly() {
        ::kill(station->pid(), SIGTERM);  // its states are saved before it ends
        (void)station->wait_exit(std::chrono::minutes(2));
    }
    // Saved states taken up and dropped at the measured starts.
    double restored = 0, dropped = 0;
    void start_measured(benchmark::State& state, double& first, double& full) {
        const auto spawned = Clock::now();
        station->restart();
        auto [f, u] = until_full();
        const double spawn_ms = std::chrono::duration<double, std::milli>(Clock::now() - spawned).count() - u;
        if (u < 0) state.SkipWithError("no full overview within 5 minutes");
        first += f + spawn_ms;
        full += u + spawn_ms;
        const std::string out = station->out();
        for (std::size_t p = 0; (p = out.find("\u00e9tat repris", p)) != std::string::npos; ++p) restored += 1;
        for (std::size_t p = 0; (p = out.find("\u00e9cart\u00e9", p)) != std::string::npos; ++p) dropped += 1;
    }
};

History& history(int days) {
    static std::map<int, std::unique_ptr<History>> made;
    auto& h = made[days];
    if (!h) h = std::make_unique<History>(days, days > 60 ? 60 : 10);
    return *h;
}

// Arg 0: days of history; arg 1: 1 with the saved states, 0 without.
void BM_Start(benchmark::State& state) {
    History& h = history(static_cast<int>(state.range(0)));
    const bool saved = state.range(1) == 1;
    double first = 0, full = 0;
    for (auto _ : state) {
        std::error_code ec;
        if (!saved) fs::remove_all(h.station->data_dir() / ".state", ec);
        h.start_measured(state, first, full);
        h.stop_orderly();  // saves the states again for the next start
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["rows_per_board"] = static_cast<double>(h.rows);
    state.counters["first_ms"] = first / n;
    state.counters["full_ms"] = full / n;
    state.counters["restored"] = h.restored / n;
    state.counters["dropped"] = h.dropped / n;
    h.restored = h.dropped = 0;
}

// After a SIGKILL: the states of the last save, and arg 0 rows per board appended since.
void BM_StartAfterKill(benchmark::State& state) {
    History& h = history(30);
    const auto since = static_cast<std::size_t>(state.range(0));
    double first = 0, full = 0;
    for (auto _ : state) {
        state.PauseTiming();
        h.station->restart();
        (void)h.until_full();
        h.stop_orderly();  // the last save
        for (int b = 0; b < BOARDS; ++b) {
            // Rows the station took in after that save, then a SIGKILL before the next one.
            std::ofstream(h.station->live_file(board(b)), std::ios::binary | std::ios::app)
                << board_rows(board(b), since, 1, h.next_index, h.next_pc);
        }
        h.next_index += since;
        h.next_pc += static_cast<access::DateTime>(since) * 1000000;
        state.ResumeTiming();
        h.start_measured(state, first, full);
        h.station->kill_hard();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["rows_since_save"] = static_cast<double>(since);
    state.counters["first_ms"] = first / n;
    state.counters["full_ms"] = full / n;
    state.counters["restored"] = h.restored / n;
    state.counters["dropped"] = h.dropped / n;
    h.restored = h.dropped = 0;
}

}  // namespace

BENCHMARK(BM_Start)->Args({30, 1})->Args({30, 0})->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_StartAfterKill)
    ->Arg(0)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();
BENCHMARK(BM_Start)->Args({365, 1})->Args({365, 0})->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

BENCHMARK_MAIN();
