// The cost of ammonia per row, measured side by side in one run:
//
//   build/bench/bench_ammonia --benchmark_counters_tabular=true
//
// BM_IngestWithAmmonia: rows taken in by the intake (appended to a live file, as a board's line
// is), alone and followed by what a calibrated board costs per row besides (NH3 from the row's
// fields and the exposure averages brought up to date, as forwarding does for each row). Counter
// `on_over_off`: throughput with the ammonia work over throughput without (goal >= 0.95).
//
// BM_BoardTabTick: render_tab of a board's tab (100,000 rows over 240 minutes, smoothing 5) for
// a calibrated board (seven charts, NH3 first) and for the same rows of a board without
// calibration (six charts). Counter `nh3_over_plain`: the calibrated tick over the plain one
// (goal <= 1.2).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/calibration_store.hpp"
#include "access/nh3_column.hpp"
#include "access/table.hpp"
#include "core/device_id.hpp"
#include "core/settings.hpp"
#include "dashboard/handlers.hpp"
#include "dashboard/render_tab.hpp"
#include "forward/ammonia_payload.hpp"
#include "forward/row_payload.hpp"
#include "intake/live_files.hpp"
#include "tests/support/station.hpp"

using namespace nh3;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int ROWS = 100'000;
constexpr int WINDOW_MIN = 240;
const char* const CALIBRATED = "BENCH_NH3";
const char* const PLAIN = "BENCH_RAW";
// Only BENCH_NH3 has a curve here, so BENCH_RAW, whose file gets the same rows, stays the board
// without calibration.
const char* const CALIBRATION = R"({"boards": {"BENCH_NH3": {"points": [{"r2_ohm": 30000, "ppm": 0},
    {"r2_ohm": 12000, "ppm": 25}, {"r2_ohm": 5000, "ppm": 100}], "t_c": 20, "rh_pct": 50, "k_t": -0.01,
    "k_rh": 0.002}}})";

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

struct Fixture {
    testsupport::TempDir dir;
    Fixture() {
        core::settings_at_start().DATA_DIR = dir.path();
        testsupport::write_file(dir.path() / "calibration.json", CALIBRATION);
        access::load_calibration_file();
        std::time_t now = std::time(nullptr);
        // The rows span 230 of the 240 minutes. The ten spare minutes keep the oldest rows inside
        // the window while the benchmark runs, so every tick has the same number of rows to draw.
        const double span_s = (WINDOW_MIN - 10) * 60.0;
        for (const char* id : {CALIBRATED, PLAIN}) {
            std::string text = "t_pc,ts_ms,freq_hz,r2_ohm,t_c,rh_pct,p_hpa,vbat,soc,deviceId,src\n";
            char line[256];
            for (int i = 0; i < ROWS; ++i) {
                // Spreads the rows evenly and ends at now: row 0 is 13,800 s old and row 99,999 is
                // 0 s old. The step is about 0.138 s, so around seven rows in a row share one t_pc
                // second.
                std::time_t t = now - static_cast<std::time_t>(span_s * (ROWS - 1 - i) / (ROWS - 1));
                std::tm tm{};
                localtime_r(&t, &tm);
                // The remainders make the values vary without randomness, so both files match.
                // r2_ohm runs from 6000 to 26,240, inside the calibrated 5000 to 30,000. The
                // largest ts_ms is 14,300,857, which fits an int.
                std::snprintf(
                    line, sizeof line, "%04d-%02d-%02dT%02d:%02d:%02d,%d,%.1f,%.3f,%.2f,%.2f,%.2f,%.3f,%d,%s,ws\n",
                    tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 1000 + i * 143,
                    10500.0 + (i % 97), 6000.0 + (i % 1013) * 20.0, 21.0 + (i % 50) * 0.01, 45.0 + (i % 30) * 0.1,
                    1013.0 + (i % 11) * 0.05, 3.9 - (i % 400) * 0.0005, 87 - i % 20, id);
                text += line;
            }
            testsupport::write_file(*core::live_file_path(id), text);
        }
        dashboard::register_render_tab();
    }
};

// Built at the first call and kept until the program ends, so the folder and its files outlive
// every run. Each benchmark calls it before its timed loop, which keeps the building out of the
// figures.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_IngestWithAmmonia(benchmark::State& state) {
    fixture();
    const std::vector<std::string> columns = {"t_pc",  "ts_ms", "freq_hz", "r2_ohm",   "t_c", "rh_pct",
                                              "p_hpa", "vbat",  "soc",     "deviceId", "src"};
    ammonia::ExposureState exposure;
    std::vector<std::string> fields;
    std::string payload;
    // Shared by both halves, so device times keep rising: the first pass writes 0 to 199 without
    // ammonia and 200 to 399 with it. No row repeats an earlier ts within a run.
    long long k = 0;
    double off_ms = 0, on_ms = 0;
    constexpr int BATCH = 200;
    char r2[32], ts[32];
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < BATCH; ++i, ++k) {
            std::snprintf(r2, sizeof r2, "%.1f", 8000.0 + static_cast<double>(k % 500) * 10);
            std::snprintf(ts, sizeof ts, "%lld", k);
            intake::_append_live_row("BENCH_INGEST_OFF", ts, "10500.0", r2, "21.5", "45.0", "1013.0", "3.9", "87",
                                     intake::pc_time_iso_now(), "ws");
        }
        off_ms += ms_since(t0);
        t0 = Clock::now();
        for (int i = 0; i < BATCH; ++i, ++k) {
            std::snprintf(r2, sizeof r2, "%.1f", 8000.0 + static_cast<double>(k % 500) * 10);
            std::snprintf(ts, sizeof ts, "%lld", k);
            // Taken once, so that the appended row and the exposure average carry the same time.
            const std::string pc = intake::pc_time_iso_now();
            intake::_append_live_row("BENCH_INGEST_ON", ts, "10500.0", r2, "21.5", "45.0", "1013.0", "3.9", "87", pc,
                                     "ws");
            // Same order as `columns`. The device id is the calibrated board's, not the one the
            // row was appended under, because only that board has a curve to look up.
            fields = {pc, ts, "10500.0", r2, "21.5", "45.0", "1013.0", "3.9", "87", CALIBRATED, "ws"};
            payload = "{}";
            // What the exposure job does per row, then what forwarding adds to the payload.
            const access::CalibrationsPtr set = access::current_calibrations();
            // Dereferenced below without a test: this relies on the fixture having loaded a curve
            // for this board.
            const ammonia::Calibration* curve = access::curve_of(*set, CALIBRATED);
            ammonia::add_reading(exposure, access::parse_pc_time_iso(pc).value_or(0),
                                 ammonia::nh3_ppm(*curve, std::stod(fields[3]), 21.5, 45.0));
            // The averages are read after add_reading, so they include this row.
            forward::append_ammonia_json(
                payload, columns, fields, *set,
                access::BoardExposure{ammonia::stel_average(exposure), ammonia::twa_average(exposure)});
            benchmark::DoNotOptimize(payload.data());
        }
        on_ms += ms_since(t0);
    }
    // Total ms times 1000, over all rows of that half: 4 ms over 10 passes of 200 rows gives 2 us
    // per row.
    state.counters["off_us_per_row"] = off_ms * 1000.0 / (static_cast<double>(state.iterations()) * BATCH);
    state.counters["on_us_per_row"] = on_ms * 1000.0 / (static_cast<double>(state.iterations()) * BATCH);
    // Both halves take in the same number of rows, so the throughput ratio is the inverse of the
    // time ratio: 95 ms without and 100 ms with gives 0.95.
    state.counters["on_over_off"] = off_ms / on_ms;
}

// The request body for one tick. The two boards' bodies differ only in the tab and device id;
// window and smoothing are equal.
std::string tab_body(const char* tab) {
    nlohmann::json inputs = {{"tabs.value", tab},           {"devs.value", {tab}},
                             {"smooth.value", 5},           {"clear_after_ts.data", nullptr},
                             {"win_min.value", WINDOW_MIN}, {"tick.n_intervals", 1}};
    return nlohmann::json{{"inputs", inputs}}.dump();
}

void BM_BoardTabTick(benchmark::State& state) {
    fixture();
    // Built before the loop, so making the JSON is not counted in the tick.
    const std::string with = tab_body(CALIBRATED), without = tab_body(PLAIN);
    double with_ms = 0, without_ms = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        dashboard::HandlerAnswer a = dashboard::answer_handler_call("render_tab", with);
        with_ms += ms_since(t0);
        t0 = Clock::now();
        dashboard::HandlerAnswer b = dashboard::answer_handler_call("render_tab", without);
        without_ms += ms_since(t0);
        // Checked after both timings, so the search costs neither side. Without the chart test, a
        // calibrated tab that drew no NH3 would pass for a fast one and pull the ratio towards 1.
        if (a.status != 200 || b.status != 200 || a.body.find("NH\u2083 (ppm)") == std::string::npos) {
            state.SkipWithError("render_tab failed or drew no NH3 chart");
            return;
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["nh3_tick_ms"] = with_ms / n;
    state.counters["plain_tick_ms"] = without_ms / n;
    state.counters["nh3_over_plain"] = with_ms / without_ms;
}

// With a minimum time the library picks the number of passes and may call the function several
// times. Counters and exposure then start afresh, while the live files keep the rows of earlier
// calls.
BENCHMARK(BM_IngestWithAmmonia)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_BoardTabTick)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
