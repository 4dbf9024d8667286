// The view download of a year of one board beside a 30-minute one, against the whole station: a
// live file of a year of readings (one every 10 s by default: NH3_BENCH_DOWNLOAD_EVERY_S=1 makes
// it a board at 1 Hz, 3 GB), the station started on it and its history read. Each iteration
// presses "Télécharger CSV (vue)" for each window as the page does, and reads the file to its end.
//
//   build/bench/bench_download --benchmark_counters_tabular=true
//
// Counters: first_byte_ms (the press to the first byte of the file: the handler's answer for the
// 30-minute window, which holds the file; for the year the handler's answer and then the first
// bytes from its link), all_ms (to the last byte), file_mb, peak_rise_mb (the station's peak
// resident memory during the download above its resident memory before it: the peak is set back
// through /proc/<pid>/clear_refs before each download), and the ratio of the year's first byte to
// the 30 minutes' (first_byte_ratio). The same file's 30 days (all_ms_30d, file_mb_30d, peak_rise_mb_30d)
// show whether memory grows with the span. Then the overview's answer, asked over and over, while
// nothing else runs and while the year is downloaded (tick_mean_ms_*, tick_slowest_ms_*).
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench/live_rows.hpp"
#include "bench/process_usage.hpp"
#include "dashboard/view_controls.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/station.hpp"

using namespace nh3;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const std::string BOARD = "BENCH_DL";

long every_s() {
    const char* v = std::getenv("NH3_BENCH_DOWNLOAD_EVERY_S");
    const long n = v != nullptr ? std::atol(v) : 10;
    return n > 0 ? n : 10;
}

struct World {
    std::unique_ptr<testsupport::Station> station;
    std::uintmax_t file_bytes = 0;
};

World& world() {
    static std::unique_ptr<World> made = [] {
        auto w = std::make_unique<World>();
        w->station = std::make_unique<testsupport::Station>(
            testsupport::Ports::pick(), std::map<std::string, std::string>{}, true, [&](const fs::path& folder) {
                fs::create_directories(folder / "data");
                const fs::path file = folder / "data" / ("live_" + BOARD + ".csv");
                std::ofstream out(file, std::ios::binary);
                out << "t_pc,ts_ms,freq_hz,r2_ohm,t_c,rh_pct,p_hpa,vbat,soc,deviceId,src\n";
                const access::DateTime now = access::local_datetime(core::now());
                const long step = every_s();
                const std::int64_t rows = 365LL * 86400 / step;
                std::string text;
                for (std::int64_t i = 0; i < rows; ++i) {
                    benchrows::append_live_row(text, now - (rows - 1 - i) * step * 1'000'000, i,
                                               static_cast<std::size_t>(i), BOARD);
                    if (text.size() > (1 << 22)) {
                        out << text;
                        text.clear();
                    }
                }
                out << text;
            });
        w->station->wait_ready(std::chrono::seconds(120));
        w->file_bytes = fs::file_size(w->station->live_file(BOARD));
        return w;
    }();
    return *made;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

struct Received {
    double first_byte_ms = 0;  // from the given start
    double all_ms = 0;
    std::string head;  // the first bytes
    std::size_t bytes = 0;
};

// One request on a connection of its own ("Connection: close"), read to its end.
Received fetch(int port, const std::string& request, Clock::time_point t0) {
    Received r;
    const int fd = testsupport::connect_tcp(port);
    testsupport::send_all(fd, request);
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        if (r.bytes == 0) r.first_byte_ms = ms_since(t0);
        if (r.head.size() < 4096) r.head.append(buf, static_cast<std::size_t>(std::min<ssize_t>(n, 4096)));
        r.bytes += static_cast<std::size_t>(n);
    }
    r.all_ms = ms_since(t0);
    testsupport::close_fd(fd);
    return r;
}

std::string press_request(int port, long long minutes) {
    const std::string body = nlohmann::json{{"inputs", {{"devs.value", {BOARD}}, {"win_min.value", minutes}}}}.dump();
    return "POST /_handler/on_download HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// The peak resident memory set back to what the process holds now; what it holds, in KiB.
long reset_peak(pid_t pid) {
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
    return benchusage::proc_status_kib(pid, "VmRSS");
}

struct Download {
    double first_byte_ms = 0, all_ms = 0, file_mb = 0, peak_rise_mb = 0;
};

Download download(long long minutes) {
    World& w = world();
    const int port = w.station->ports().dash;
    const pid_t pid = w.station->pid();
    const long before = reset_peak(pid);
    Download d;
    const auto t0 = Clock::now();
    Received answer = fetch(port, press_request(port, minutes), t0);
    const auto url_at = answer.head.find("\"url\":\"");
    if (url_at == std::string::npos) {
        d.first_byte_ms = answer.first_byte_ms;
        d.all_ms = answer.all_ms;
        d.file_mb = static_cast<double>(answer.bytes) / 1e6;
    } else {
        const std::string url = answer.head.substr(url_at + 7, answer.head.find('"', url_at + 7) - url_at - 7);
        Received file = fetch(
            port,
            "GET " + url + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n",
            t0);
        d.first_byte_ms = file.first_byte_ms;
        d.all_ms = file.all_ms;
        d.file_mb = static_cast<double>(file.bytes) / 1e6;
    }
    d.peak_rise_mb = static_cast<double>(benchusage::proc_status_kib(pid, "VmHWM") - before) / 1024.0;
    return d;
}

// The overview's answer (what each open page asks every second), timed over and over while
// `busy` runs: the slowest and the mean, in ms.
struct TickTimes {
    double slowest_ms = 0, mean_ms = 0;
};
template <typename Busy>
TickTimes ticks_while(Busy busy) {
    const int port = world().station->ports().dash;
    const nlohmann::json inputs = {{"tabs.value", "overview"}, {"devs.value", {BOARD}}};
    std::atomic<bool> done{false};
    TickTimes t;
    int n = 0;
    std::thread ticker([&] {
        while (!done.load() && n < 10000) {
            const auto t0 = Clock::now();
            testsupport::call_handler(port, "render_tab", inputs);
            const double ms = ms_since(t0);
            t.slowest_ms = std::max(t.slowest_ms, ms);
            t.mean_ms += ms;
            ++n;
        }
    });
    busy();
    done.store(true);
    ticker.join();
    if (n > 0) t.mean_ms /= n;
    return t;
}

// The overview's answer while nothing else runs, and while a year is downloaded: a download
// leaves the other requests their threads.
void BM_TickWhileAYearIsDownloaded(benchmark::State& state) {
    world();
    TickTimes idle, busy;
    for (auto _ : state) {
        idle = ticks_while([] { std::this_thread::sleep_for(std::chrono::seconds(2)); });
        busy = ticks_while([] { (void)download(525600); });
    }
    state.counters["tick_mean_ms_idle"] = idle.mean_ms;
    state.counters["tick_slowest_ms_idle"] = idle.slowest_ms;
    state.counters["tick_mean_ms_downloading"] = busy.mean_ms;
    state.counters["tick_slowest_ms_downloading"] = busy.slowest_ms;
}

void BM_DownloadYearBeside30Minutes(benchmark::State& state) {
    World& w = world();
    (void)download(30);  // the history read, the file in the page cache
    Download shorter, month, year;
    for (auto _ : state) {
        Download s = download(30);
        Download m = download(43200);
        Download y = download(525600);
        month.all_ms += m.all_ms;
        month.peak_rise_mb = std::max(month.peak_rise_mb, m.peak_rise_mb);
        month.file_mb = m.file_mb;
        shorter.first_byte_ms += s.first_byte_ms;
        shorter.all_ms += s.all_ms;
        shorter.peak_rise_mb = std::max(shorter.peak_rise_mb, s.peak_rise_mb);
        shorter.file_mb = s.file_mb;
        year.first_byte_ms += y.first_byte_ms;
        year.all_ms += y.all_ms;
        year.peak_rise_mb = std::max(year.peak_rise_mb, y.peak_rise_mb);
        year.file_mb = y.file_mb;
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["live_file_mb"] = static_cast<double>(w.file_bytes) / 1e6;
    state.counters["first_byte_ms_30min"] = shorter.first_byte_ms / n;
    state.counters["first_byte_ms_year"] = year.first_byte_ms / n;
    state.counters["first_byte_ratio"] = year.first_byte_ms / shorter.first_byte_ms;
    state.counters["all_ms_30min"] = shorter.all_ms / n;
    state.counters["all_ms_year"] = year.all_ms / n;
    state.counters["file_mb_30min"] = shorter.file_mb;
    state.counters["file_mb_year"] = year.file_mb;
    state.counters["peak_rise_mb_30min"] = shorter.peak_rise_mb;
    state.counters["peak_rise_mb_year"] = year.peak_rise_mb;
    state.counters["all_ms_30d"] = month.all_ms / n;
    state.counters["file_mb_30d"] = month.file_mb;
    state.counters["peak_rise_mb_30d"] = month.peak_rise_mb;
}

}  // namespace

BENCHMARK(BM_DownloadYearBeside30Minutes)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TickWhileAYearIsDownloaded)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();
