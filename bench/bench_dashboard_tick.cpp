// One tick of an open page, as HTTP calls to the real program: the empty request (the door's
// floor), the control handlers of a tick (device list, tabs, network line), and the whole tick
// (with the overview's cards and the recording step), in turn and all at once as a browser makes
// them. Two boards with 30 minutes of readings, one a second.
#include <benchmark/benchmark.h>

#include <ctime>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/http_client.hpp"
#include "tests/support/station.hpp"

using namespace nh3;

using nlohmann::json;
using namespace nh3::testsupport;

namespace {

// Builds one board's CSV, a header then `rows` lines stamped one second apart in local time. The
// last line is one second old: with 1800 rows, i = 0 is stamped now - 1800 s and i = 1799 now - 1
// s.
std::string live_text(const std::string& id, int rows) {
    std::string text = "t_pc,ts_ms,freq_hz,r2_ohm,t_c,rh_pct,p_hpa,vbat,soc,deviceId,src\n";
    std::time_t now = std::time(nullptr);
    for (int i = 0; i < rows; ++i) {
        std::time_t t = now - (rows - i);
        std::tm tm{};
        localtime_r(&t, &tm);
        char t_pc[32];
        std::strftime(t_pc, sizeof t_pc, "%Y-%m-%dT%H:%M:%S", &tm);
        // The device clock moves 1000 ms a row, from 1000 at i = 0 to 1800000 at i = 1799, and the
        // resistance cycles through 12000 to 12096 so that the readings are not one flat line.
        text += std::string(t_pc) + "," + std::to_string(1000 + i * 1000) + ",10523.4," +
                std::to_string(12000 + i % 97) + ",23.4,45.2,1013.2,3.912,87," + id + ",ws\n";
    }
    return text;
}

struct World {
    std::unique_ptr<Station> station;
    World() {
        station = std::make_unique<Station>(
            Ports::pick(), std::map<std::string, std::string>{}, true, [](const std::filesystem::path& folder) {
                std::filesystem::create_directories(folder / "data");
                for (const char* id : {"ESP32_A", "ESP32_B"}) {
                    write_file(folder / "data" / ("live_" + std::string(id) + ".csv"), live_text(id, 1800));
                }
            });
        station->wait_ready();
    }
    int port() const { return station->ports().dash; }
};

// Built on the first call and then shared by every benchmark here. Each one calls it before its
// timed loop, so making the files and waiting for the station stay out of the measurements.
World& world() {
    static World w;
    return w;
}

// Two plain strings in braces make a JSON array; pairs in braces would make an object instead.
const json SELECTION = {"ESP32_A", "ESP32_B"};

struct Call {
    const char* name;
    json inputs;
};

// The order counts: BM_WholeTickAtOnce picks these by index, 0 and 1 as a chain on one connection
// and 2 on its own.
const std::vector<Call>& control_calls() {
    static const std::vector<Call> calls = {
        {"refresh_devices_cb", {{"tick.n_intervals", 1}, {"btn-refresh.n_clicks", 0}, {"devs.value", SELECTION}}},
        {"build_tabs", {{"devs.value", SELECTION}, {"tabs.value", "overview"}}},
        {"refresh_broker_card", {{"tick.n_intervals", 1}}},
    };
    return calls;
}

// Also picked by index in BM_WholeTickAtOnce. json::object() sends {}, where bare braces would
// send null.
const std::vector<Call>& view_calls() {
    static const std::vector<Call> calls = {
        {"render_tab",
         {{"tick.n_intervals", 1},
          {"tabs.value", "overview"},
          {"devs.value", SELECTION},
          {"smooth.value", 1},
          {"clear_after_ts.data", nullptr},
          {"win_min.value", 30}}},
        {"write_records",
         {{"tick.n_intervals", 1},
          {"devs.value", SELECTION},
          {"rec_on.data", false},
          {"rec_last_ts.data", json::object()},
          {"rec-dir.value", ""},
          {"clear_after_ts.data", nullptr}}},
    };
    return calls;
}

// The name completes the path and the inputs go under one "inputs" key. Any status but 200 gives
// false.
bool post(HttpConnection& conn, const Call& call) {
    HttpReply r = conn.request("POST", std::string("/_handler/") + call.name, json{{"inputs", call.inputs}}.dump(),
                               {{"Content-Type", "application/json"}, {"Accept-Encoding", "gzip"}});
    return r.status == 200;
}

void BM_EmptyRequest(benchmark::State& state) {
    HttpConnection conn(world().port());
    for (auto _ : state) {
        if (conn.request("GET", "/favicon.ico").status != 204) state.SkipWithError("no answer");
    }
}
BENCHMARK(BM_EmptyRequest)->Unit(benchmark::kMicrosecond);

void BM_ControlCallsOfATick(benchmark::State& state) {
    HttpConnection conn(world().port());
    for (auto _ : state) {
        for (const auto& call : control_calls()) {
            if (!post(conn, call)) state.SkipWithError(call.name);
        }
    }
}
BENCHMARK(BM_ControlCallsOfATick)->Unit(benchmark::kMicrosecond);

void BM_WholeTickInTurn(benchmark::State& state) {
    HttpConnection conn(world().port());
    for (auto _ : state) {
        for (const auto& call : control_calls()) post(conn, call);
        for (const auto& call : view_calls()) post(conn, call);
    }
}
BENCHMARK(BM_WholeTickInTurn)->Unit(benchmark::kMicrosecond);

// As the page makes them: the four calls of the tick at once on their own connections, then
// build_tabs after the device list's answer.
void BM_WholeTickAtOnce(benchmark::State& state) {
    // One connection per task, opened before the timed loop, so no two threads share one.
    std::vector<std::unique_ptr<HttpConnection>> conns;
    for (int i = 0; i < 4; ++i) conns.push_back(std::make_unique<HttpConnection>(world().port()));
    const auto& controls = control_calls();
    const auto& views = view_calls();
    for (auto _ : state) {
        // launch::async starts each task on its own thread; the default policy could defer them to
        // get() and run them in turn. The && posts build_tabs only once the device list has
        // answered 200.
        auto devices = std::async(std::launch::async,
                                  [&] { return post(*conns[0], controls[0]) && post(*conns[0], controls[1]); });
        auto broker = std::async(std::launch::async, [&] { return post(*conns[1], controls[2]); });
        auto render = std::async(std::launch::async, [&] { return post(*conns[2], views[0]); });
        auto records = std::async(std::launch::async, [&] { return post(*conns[3], views[1]); });
        // The single & evaluates all four get() calls, so each answer is collected even when an
        // earlier one failed.
        if (!(devices.get() & broker.get() & render.get() & records.get())) state.SkipWithError("a call failed");
    }
}
// Wall time is used because this thread mostly waits in get(), and its own CPU time would leave
// out the work of the tasks.
BENCHMARK(BM_WholeTickAtOnce)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
