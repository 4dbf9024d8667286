// Ingest speed of the whole station: readings per second over TCP from N boards at once,
// measured beside the floor the design allows (open, append one line, close, per reading).
//
//   build/bench/bench_ingest --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/station.hpp"

namespace {

namespace fs = std::filesystem;
using namespace testsupport;

constexpr int READINGS_PER_CLIENT = 2000;

std::string reading_line(const std::string& id, long ts) {
    return "{\"deviceId\":\"" + id + "\",\"ts_ms\":" + std::to_string(ts) +
           ",\"freq_hz\":10523.4,\"r2_ohm\":12345.678,\"t_c\":21.5,\"rh_pct\":45.25,\"p_hpa\":1013.2,"
           "\"vbat\":3.912,\"soc\":87}\n";
}

// Peak and current resident memory of a process, in KiB, from /proc.
long proc_status_kib(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    }
    return -1;
}

std::size_t count_lines(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::size_t n = 0;
    char buf[1 << 16];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        for (std::streamsize i = 0; i < in.gcount(); ++i) n += buf[i] == '\n';
        if (!in) break;
    }
    return n;
}

// One station for the whole run, so that every benchmark measures the same process.
Station& station() {
    static std::unique_ptr<Station> s = [] {
        auto st = std::make_unique<Station>();
        st->wait_ready(10s);
        return st;
    }();
    return *s;
}

// Each iteration sends from `clients` connections to a fresh board and waits until its live
// file holds every row.
void BM_TcpIngest(benchmark::State& state) {
    const int clients = static_cast<int>(state.range(0));
    Station& st = station();
    long idle_rss = proc_status_kib(st.pid(), "VmRSS");
    static std::atomic<int> board{0};
    for (auto _ : state) {
        std::string id = "bench_" + std::to_string(board++);
        std::vector<std::string> payloads(clients);
        for (int c = 0; c < clients; ++c)
            for (int i = 0; i < READINGS_PER_CLIENT; ++i) payloads[c] += reading_line(id, c * READINGS_PER_CLIENT + i);
        std::vector<int> fds;
        for (int c = 0; c < clients; ++c) fds.push_back(connect_tcp(st.ports().tcp));
        std::vector<std::thread> senders;
        for (int c = 0; c < clients; ++c) senders.emplace_back([&, c] { send_all(fds[c], payloads[c]); });
        for (auto& t : senders) t.join();
        const std::size_t expected = static_cast<std::size_t>(clients) * READINGS_PER_CLIENT + 1;
        fs::path file = st.live_file(id);
        bool complete = wait_until(
            [&] {
                std::error_code ec;
                auto size = fs::file_size(file, ec);
                return !ec && size >= expected * 70 && count_lines(file) >= expected;
            },
            120s);
        for (int fd : fds) close_fd(fd);
        if (!complete) state.SkipWithError("the station did not write every reading");
    }
    state.SetItemsProcessed(state.iterations() * clients * READINGS_PER_CLIENT);
    state.counters["idle_rss_kib"] = static_cast<double>(idle_rss);
    state.counters["peak_rss_kib"] = static_cast<double>(proc_status_kib(st.pid(), "VmHWM"));
}
BENCHMARK(BM_TcpIngest)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The floor: the same rows, each appended by opening the file, writing one line, closing it.
void BM_FloorOpenAppendClose(benchmark::State& state) {
    TempDir dir;
    const std::string row = "2025-03-14T09:26:53,123456,10523.4,12345.678,21.5,45.25,1013.2,3.912,87,bench,ws\n";
    fs::path file = dir.path() / "live_floor.csv";
    for (auto _ : state) {
        for (int i = 0; i < READINGS_PER_CLIENT; ++i) {
            int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
            if (::write(fd, row.data(), row.size()) < 0) state.SkipWithError("write failed");
            ::close(fd);
        }
    }
    state.SetItemsProcessed(state.iterations() * READINGS_PER_CLIENT);
}
BENCHMARK(BM_FloorOpenAppendClose)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
