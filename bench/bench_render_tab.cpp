// Server time of render_tab (the handler call as the HTTP door answers it, JSON text included)
// for the overview of two boards and for one board's tab, each timed beside the cold read of the
// same live files in the same iterations: 100,000 rows per board spread over the last 240
// minutes (about 7 readings a second), smoothing 5, window 240 minutes.
//
//   build/bench/bench_render_tab --benchmark_counters_tabular=true
//
// Counters: cold_read_ms (reading the live files into tables, every call does it), ratio
// (render_tab over cold read, wall clock; the goal is at most 1.5), cold_cpu_ms and cpu_ratio
// (the same in this thread's CPU time), answer_bytes.
//
// BM_BoardTick_*: a board reading once a second on its tab, 240-minute window (14,400 rows cut to
// 3,000 points a trace), one iteration a tick a second later with one reading more (the clock is
// the benchmark's). Whole: the answer of a page that keeps nothing (every page before charts were
// kept between ticks); Change: the answer of a page that keeps its charts. Counters: cpu_ms and
// bytes per tick (the JSON text of the answer, before compression), changes (share of the ticks
// answered by a change).
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/catalogue.hpp"
#include "access/loading.hpp"
#include "access/shaping.hpp"
#include "core/clock.hpp"
#include "core/device_id.hpp"
#include "core/settings.hpp"
#include "dashboard/cards.hpp"
#include "dashboard/charts.hpp"
#include "dashboard/handlers.hpp"
#include "dashboard/render_tab.hpp"
#include "tests/support/chart_page.hpp"
#include "tests/support/station.hpp"

using namespace nh3;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int ROWS = 100'000;
constexpr int WINDOW_MIN = 240;
const std::vector<std::string> BOARDS = {"BENCH_A", "BENCH_B"};

// Live files with PC times from 230 minutes ago up to now (about 7 readings a second).
struct Fixture {
    testsupport::TempDir dir;
    Fixture() {
        core::settings_at_start().DATA_DIR = dir.path();
        std::time_t now = std::time(nullptr);
        const double span_s = (WINDOW_MIN - 10) * 60.0;  // no row leaves the window during the run
        for (std::size_t b = 0; b < BOARDS.size(); ++b) {
            std::string text = "t_pc,ts_ms,freq_hz,r2_ohm,t_c,rh_pct,p_hpa,vbat,soc,deviceId,src\n";
            text.reserve(static_cast<std::size_t>(ROWS) * 100);
            char line[256];
            for (int i = 0; i < ROWS; ++i) {
                std::time_t t = now - static_cast<std::time_t>(span_s * (ROWS - 1 - i) / (ROWS - 1));
                std::tm tm{};
                localtime_r(&t, &tm);
                std::snprintf(
                    line, sizeof line, "%04d-%02d-%02dT%02d:%02d:%02d,%d,%.1f,%.3f,%.2f,%.2f,%.2f,%.3f,%d,%s,ws\n",
                    tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 1000 + i * 143,
                    10500.0 + (i % 97), 12000.0 + (i % 1013) * 1.7, 21.0 + (i % 50) * 0.01, 45.0 + (i % 30) * 0.1,
                    1013.0 + (i % 11) * 0.05, 3.9 - (i % 400) * 0.0005, 87 - i % 20, BOARDS[b].c_str());
                text += line;
            }
            testsupport::write_file(*core::live_file_path(BOARDS[b]), text);
        }
        dashboard::register_render_tab();
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

std::string call_body(const std::string& tab) {
    nlohmann::json inputs = {{"tabs.value", tab},           {"devs.value", BOARDS},
                             {"smooth.value", 5},           {"clear_after_ts.data", nullptr},
                             {"win_min.value", WINDOW_MIN}, {"tick.n_intervals", 1}};
    return nlohmann::json{{"inputs", inputs}}.dump();
}

// CPU time of this thread, in ms: steadier than the wall clock on a machine shared with others.
double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Spent {
    double wall_ms = 0;
    double cpu_ms = 0;
    Spent& operator+=(const Spent& o) {
        wall_ms += o.wall_ms;
        cpu_ms += o.cpu_ms;
        return *this;
    }
};

template <typename Work>
Spent timed(Work&& work) {
    double c0 = thread_cpu_ms();
    auto t0 = Clock::now();
    work();
    return {std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), thread_cpu_ms() - c0};
}

// Reading the boards' live files into tables, as every call does before anything else.
Spent cold_read(const std::vector<std::string>& ids) {
    return timed([&] {
        std::size_t rows = 0;
        for (const std::string& id : ids) rows += nh3::access::_read_csv_safe(*core::live_file_path(id))->rows;
        benchmark::DoNotOptimize(rows);
    });
}

void report(benchmark::State& state, const Spent& cold, const Spent& work) {
    double n = static_cast<double>(state.iterations());
    state.counters["cold_read_ms"] = cold.wall_ms / n;
    state.counters["ratio"] = work.wall_ms / cold.wall_ms;
    state.counters["cold_cpu_ms"] = cold.cpu_ms / n;
    state.counters["cpu_ratio"] = work.cpu_ms / cold.cpu_ms;
}

// One render_tab call through the handler door, timed beside a cold read of the same files.
void run_render(benchmark::State& state, const std::string& tab, const std::vector<std::string>& files) {
    fixture();
    const std::string body = call_body(tab);
    Spent cold, render;
    std::size_t bytes = 0;
    for (auto _ : state) {
        cold += cold_read(files);
        dashboard::HandlerAnswer answer;
        Spent one = timed([&] { answer = dashboard::answer_handler_call("render_tab", body); });
        if (answer.status != 200) {
            state.SkipWithError(answer.body.c_str());
            return;
        }
        bytes = answer.body.size();
        state.SetIterationTime(one.wall_ms / 1000.0);
        render += one;
    }
    report(state, cold, render);
    state.counters["answer_bytes"] = static_cast<double>(bytes);
}

void BM_RenderTab_Overview2Boards(benchmark::State& state) { run_render(state, "overview", BOARDS); }
void BM_RenderTab_BoardTab(benchmark::State& state) { run_render(state, BOARDS[0], {BOARDS[0]}); }

// For comparison, beside the cold read: loading alone (read and reconcile), and the same answers
// made step by step over whole tables (joined, smoothed, then decimated).
void run_reference(benchmark::State& state, const std::vector<std::string>& files,
                   const std::function<nlohmann::json()>& work) {
    fixture();
    Spent cold, total;
    for (auto _ : state) {
        cold += cold_read(files);
        Spent one = timed([&] {
            std::string text = work().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            benchmark::DoNotOptimize(text.data());
        });
        state.SetIterationTime(one.wall_ms / 1000.0);
        total += one;
    }
    report(state, cold, total);
}

void BM_Load_2Boards(benchmark::State& state) {
    run_reference(state, BOARDS, [] {
        std::size_t rows = 0;
        for (const std::string& id : BOARDS) rows += nh3::access::load_data_for(id)->rows;
        return nlohmann::json(rows);
    });
}
void BM_Load_1Board(benchmark::State& state) {
    run_reference(state, {BOARDS[0]}, [] { return nlohmann::json(nh3::access::load_data_for(BOARDS[0])->rows); });
}
void BM_ByWholeTables_Overview2Boards(benchmark::State& state) {
    run_reference(state, BOARDS, [] { return dashboard::overview_content_by_steps(BOARDS, WINDOW_MIN, 5, {}); });
}
void BM_ByWholeTables_BoardTab(benchmark::State& state) {
    run_reference(state, {BOARDS[0]},
                  [] { return dashboard::board_content_by_steps(BOARDS[0], WINDOW_MIN, 5, nullptr); });
}

// One reading a second on a board's tab, ticked with the benchmark's own clock.
void run_tick(benchmark::State& state, const std::string& name, bool keeps_charts) {
    fixture();
    static int runs = 0;  // a board of its own for each run: the benchmark may run this more than once
    const std::string id = name + "_" + std::to_string(++runs);
    core::TimePoint now = std::chrono::system_clock::from_time_t(std::time(nullptr));
    core::ClockOverride clock([&now] { return now; });
    long long serial = 0;
    auto row = [&] {
        std::tm tm = core::local_tm(now);
        char line[256];
        std::snprintf(
            line, sizeof line, "%04d-%02d-%02dT%02d:%02d:%02d,%lld,%.1f,%.3f,%.2f,%.2f,%.2f,%.3f,%lld,%s,ws\n",
            tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 1000 + serial * 1000,
            10500.0 + static_cast<double>(serial % 97), 12000.0 + static_cast<double>(serial % 1013) * 1.7,
            21.0 + static_cast<double>(serial % 50) * 0.01, 45.0 + static_cast<double>(serial % 30) * 0.1,
            1013.0 + static_cast<double>(serial % 11) * 0.05, 3.9 - static_cast<double>(serial % 400) * 0.0005,
            87 - serial % 20, id.c_str());
        ++serial;
        return std::string(line);
    };
    std::string text = "t_pc,ts_ms,freq_hz,r2_ohm,t_c,rh_pct,p_hpa,vbat,soc,deviceId,src\n";
    const core::TimePoint end = now;
    for (int s = WINDOW_MIN * 60; s > 0; --s) {
        now = end - std::chrono::seconds(s);
        text += row();
    }
    now = end;
    testsupport::write_file(*core::live_file_path(id), text);

    testsupport::ChartPage page;
    auto call = [&] {
        nlohmann::json inputs = {{"tabs.value", id},
                                 {"devs.value", {id}},
                                 {"smooth.value", 5},
                                 {"clear_after_ts.data", nullptr},
                                 {"win_min.value", WINDOW_MIN},
                                 {"tick.n_intervals", 1}};
        if (keeps_charts) inputs["chart_rev.data"] = page.held();
        const std::string body = nlohmann::json{{"inputs", inputs}}.dump();
        dashboard::HandlerAnswer answer;
        Spent one = timed([&] { answer = dashboard::answer_handler_call("render_tab", body); });
        if (answer.status != 200) throw std::runtime_error(answer.body);
        return std::pair{one, answer.body};
    };
    if (auto first = call().second; keeps_charts) page.take(nlohmann::json::parse(first).at("outputs"));
    Spent total;
    double bytes = 0, changes = 0;
    for (auto _ : state) {
        now += std::chrono::seconds(1);
        std::ofstream(*core::live_file_path(id), std::ios::app) << row();
        auto [one, body] = call();
        state.SetIterationTime(one.wall_ms / 1000.0);
        total += one;
        bytes += static_cast<double>(body.size());
        if (keeps_charts) changes += page.take(nlohmann::json::parse(body).at("outputs")) ? 1 : 0;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["cpu_ms"] = total.cpu_ms / n;
    state.counters["bytes"] = bytes / n;
    state.counters["changes"] = changes / n;
}

void BM_BoardTick_Whole(benchmark::State& state) { run_tick(state, "TICK_WHOLE", false); }
void BM_BoardTick_Change(benchmark::State& state) { run_tick(state, "TICK_CHANGE", true); }

BENCHMARK(BM_BoardTick_Whole)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_BoardTick_Change)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RenderTab_Overview2Boards)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_RenderTab_BoardTab)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_Load_2Boards)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Load_1Board)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ByWholeTables_Overview2Boards)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ByWholeTables_BoardTab)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
