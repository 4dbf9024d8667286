// Ingest speed of the whole station: readings per second over TCP and over WebSocket from N
// boards at once, measured beside the floor the design allows (open, append one line, close,
// per reading).
//
// With forwarding to an MQTT broker: the same ingest with forwarding on against off, with
// forwarding and recording on against both off, and how fast a backlog of 100,000 rows (of one
// board, or of 1,000) reaches the broker once it is back, with the system calls it takes; beside
// another build's forwarding when NH3_BASELINE_STATION names that build's station program.
//
//   build/bench/bench_ingest --benchmark_counters_tabular=true
//   NH3_BASELINE_STATION=<other-build>/nh3-station build/bench/bench_ingest --benchmark_filter=Forward
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/process_usage.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/mqtt_broker.hpp"
#include "tests/support/station.hpp"

using namespace nh3;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;
using namespace nh3::testsupport;
using benchusage::proc_cpu_seconds;
using benchusage::proc_status_kib;

constexpr int READINGS_PER_CLIENT = 2000;

std::string reading_line(const std::string& id, std::size_t ts) {
    return "{\"deviceId\":\"" + id + "\",\"ts_ms\":" + std::to_string(ts) +
           ",\"freq_hz\":10523.4,\"r2_ohm\":12345.678,\"t_c\":21.5,\"rh_pct\":45.25,\"p_hpa\":1013.2,"
           "\"vbat\":3.912,\"soc\":87}\n";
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

// Waits until the board's live file holds its header and `readings` rows.
bool wait_rows(Station& st, const std::string& id, std::size_t readings) {
    const std::size_t expected = readings + 1;
    fs::path file = st.live_file(id);
    return wait_until(
        [&] {
            std::error_code ec;
            auto size = fs::file_size(file, ec);
            return !ec && size >= expected * 70 && count_lines(file) >= expected;
        },
        120s);
}

using Seconds = std::chrono::duration<double>;

// Connects `clients` boards (not timed: the listen backlog of 5 makes a crowd of simultaneous
// connects wait for SYN retransmits, which is not ingest), then sends READINGS_PER_CLIENT lines
// from each to the board `id` and times until its live file holds every row. Nothing on failure.
std::optional<double> tcp_round(Station& st, std::size_t clients, const std::string& id,
                                std::size_t per_client = READINGS_PER_CLIENT) {
    std::vector<std::string> payloads(clients);
    for (std::size_t c = 0; c < clients; ++c)
        for (std::size_t i = 0; i < per_client; ++i) payloads[c] += reading_line(id, c * per_client + i);
    std::vector<int> fds;
    for (std::size_t c = 0; c < clients; ++c) fds.push_back(connect_tcp(st.ports().tcp));
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> senders;
    for (std::size_t c = 0; c < clients; ++c) senders.emplace_back([&, c] { send_all(fds[c], payloads[c]); });
    for (auto& t : senders) t.join();
    bool complete = wait_rows(st, id, clients * per_client);
    Seconds elapsed = std::chrono::steady_clock::now() - t0;
    for (int fd : fds) close_fd(fd);
    if (!complete) return std::nullopt;
    return elapsed.count();
}

// The same readings over WebSocket: each connection opens (handshake included, not timed),
// then sends one text message per reading; timed until the live file holds every row.
std::optional<double> ws_round(Station& st, std::size_t clients, const std::string& id) {
    namespace net = boost::asio;
    namespace websocket = boost::beast::websocket;
    using WsStream = websocket::stream<boost::asio::ip::tcp::socket>;
    std::vector<std::vector<std::string>> messages(clients);
    for (std::size_t c = 0; c < clients; ++c)
        for (std::size_t i = 0; i < READINGS_PER_CLIENT; ++i) {
            std::string line = reading_line(id, c * READINGS_PER_CLIENT + i);
            line.pop_back();  // one message per reading, no line end
            messages[c].push_back(std::move(line));
        }
    net::io_context ioc;
    std::vector<std::unique_ptr<WsStream>> streams;
    std::atomic<bool> failed{false};
    try {
        for (std::size_t c = 0; c < clients; ++c) {
            streams.push_back(std::make_unique<WsStream>(ioc));
            WsStream& ws = *streams.back();
            ws.next_layer().connect({net::ip::address_v4::loopback(), static_cast<unsigned short>(st.ports().ws)});
            ws.handshake("127.0.0.1", "/");
            ws.text(true);
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> senders;
    for (std::size_t c = 0; c < clients; ++c) {
        senders.emplace_back([&, c] {
            try {
                for (const auto& m : messages[c]) streams[c]->write(net::buffer(m));
            } catch (const std::exception&) {
                failed = true;
            }
        });
    }
    for (auto& t : senders) t.join();
    bool complete = !failed && wait_rows(st, id, clients * READINGS_PER_CLIENT);
    Seconds elapsed = std::chrono::steady_clock::now() - t0;
    for (auto& ws : streams) {
        boost::system::error_code ec;
        if (ws->is_open()) ws->close(websocket::close_code::normal, ec);
    }
    if (!complete) return std::nullopt;
    return elapsed.count();
}

std::string next_board() {
    static std::atomic<int> board{0};
    return "bench_" + std::to_string(board++);
}

// Each iteration sends from `clients` connections to a fresh board and waits until its live
// file holds every row.
void BM_TcpIngest(benchmark::State& state) {
    const auto clients = static_cast<std::size_t>(state.range(0));
    Station& st = station();
    long idle_rss = proc_status_kib(st.pid(), "VmRSS");
    double cpu0 = proc_cpu_seconds(st.pid());
    for (auto _ : state) {
        auto t = tcp_round(st, clients, next_board());
        if (!t) state.SkipWithError("the station did not write every reading");
        state.SetIterationTime(t.value_or(0.0));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0) * READINGS_PER_CLIENT);
    // The station's own CPU per reading (its threads, kernel included), beside the floor's.
    state.counters["station_cpu_us_per_reading"] =
        (proc_cpu_seconds(st.pid()) - cpu0) * 1e6 /
        static_cast<double>(state.iterations() * state.range(0) * READINGS_PER_CLIENT);
    state.counters["idle_rss_kib"] = static_cast<double>(idle_rss);
    state.counters["peak_rss_kib"] = static_cast<double>(proc_status_kib(st.pid(), "VmHWM"));
}
BENCHMARK(BM_TcpIngest)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

void BM_WsIngest(benchmark::State& state) {
    const auto clients = static_cast<std::size_t>(state.range(0));
    Station& st = station();
    for (auto _ : state) {
        auto t = ws_round(st, clients, next_board());
        if (!t) state.SkipWithError("the station did not write every reading");
        state.SetIterationTime(t.value_or(0.0));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0) * READINGS_PER_CLIENT);
    state.counters["peak_rss_kib"] = static_cast<double>(proc_status_kib(st.pid(), "VmHWM"));
}
BENCHMARK(BM_WsIngest)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

// Rounds `a` and `b` in turn within each iteration, the first of the two alternating, so both
// meet the same load of the machine; their times are added to a_s and b_s.
template <class RoundA, class RoundB>
void paired_rounds(benchmark::State& state, RoundA a, RoundB b, double& a_s, double& b_s) {
    bool a_first = true;
    for (auto _ : state) {
        auto first = a_first ? a() : b();
        auto second = a_first ? b() : a();
        auto a_t = a_first ? first : second;
        auto b_t = a_first ? second : first;
        a_first = !a_first;
        if (!a_t || !b_t) {
            state.SkipWithError("the station did not write every reading");
            break;
        }
        a_s += *a_t;
        b_s += *b_t;
        state.SetIterationTime(*a_t + *b_t);
    }
}

// TCP and WebSocket rounds in turn: readings per second of each and WebSocket over TCP.
void BM_WsOverTcpIngest(benchmark::State& state) {
    const auto clients = static_cast<std::size_t>(state.range(0));
    Station& st = station();
    double tcp_s = 0, ws_s = 0;
    paired_rounds(
        state, [&] { return tcp_round(st, clients, next_board()); },
        [&] { return ws_round(st, clients, next_board()); }, tcp_s, ws_s);
    const auto readings = static_cast<double>(state.iterations() * state.range(0) * READINGS_PER_CLIENT);
    state.counters["tcp_readings_per_s"] = readings / tcp_s;
    state.counters["ws_readings_per_s"] = readings / ws_s;
    state.counters["ws_over_tcp"] = tcp_s / ws_s;
}
BENCHMARK(BM_WsOverTcpIngest)->Arg(16)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);

std::size_t occurrences(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size()) ++n;
    return n;
}

const std::string CONNECTED = "[MQTT] connect\u00e9 \u00e0 ";
const std::string LOST = "[MQTT] connexion perdue (";

// The station program of another build, to compare forwarding with: NH3_BASELINE_STATION names
// it; unset, only this build is measured.
std::string baseline_program() {
    const char* p = std::getenv("NH3_BASELINE_STATION");
    return p ? std::string(p) : std::string();
}

// How a station of this build, or of the baseline build, is started: the baseline program is
// copied beside the copy of this build and runs in its place (its data folder is found beside it).
Launch launch_of(bool baseline) {
    Launch launch;
    if (baseline) {
        launch.through = {"/bin/sh", "-c", "/bin/cp \"$1\" \"$2.base\" && exec \"$2.base\"", "sh", baseline_program()};
    }
    return launch;
}

std::unique_ptr<Station> forwarding_station(const Broker& broker, bool baseline) {
    auto st = std::make_unique<Station>(
        Ports::pick(), std::map<std::string, std::string>{{"MQTT_URL", broker.url()}, {"STATION_ID", "bench"}}, true,
        nullptr, launch_of(baseline));
    st->wait_ready(10s);
    st->wait_for_out(CONNECTED, 10s);
    return st;
}

// Waits (untimed) until a forwarding station's saved cursor of board `id` stands at the end of its
// live file: every row of the round is acknowledged, so no forwarding work of one round runs on
// into the next one, another station's.
bool wait_forwarded(const Station& st, const std::string& id) {
    const fs::path cursor = st.data_dir() / ".forward" / ("live_" + id + ".csv.cursor");
    return wait_until(
        [&] {
            std::error_code ec;
            const auto size = fs::file_size(st.live_file(id), ec);
            if (ec || !fs::exists(cursor, ec)) return false;
            const std::string text = read_file(cursor);
            return text.substr(0, text.find(' ')) == std::to_string(size);
        },
        300s);
}

// Waits (untimed) until the record files in `folder` (one per day, each with its header) hold
// `rows` rows in all.
bool wait_recorded(const fs::path& folder, std::size_t rows) {
    return wait_until(
        [&] {
            std::error_code ec;
            std::size_t lines = 0, files = 0;
            for (const auto& entry : fs::directory_iterator(folder, ec)) {
                const std::string text = read_file(entry.path());
                lines += static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
                ++files;
            }
            return !ec && files > 0 && lines - files == rows;
        },
        300s);
}

// Ingest at `clients` boards into stations of one run, one forwarding every row to a local broker
// and one not, in turn (the first of them changing at each iteration): readings per second of each
// and on over off; with a baseline build, its forwarding station takes its turn too. A forwarding
// station's round ends, untimed, when its rows are all acknowledged, so that a slow forwarder does
// not leave its work to the next round.
void BM_TcpIngestForwardingOnVsOff(benchmark::State& state) {
    const auto clients = static_cast<std::size_t>(state.range(0));
    static Broker broker;
    static std::unique_ptr<Station> forwarding = forwarding_station(broker, false);
    static std::unique_ptr<Station> baseline = baseline_program().empty() ? nullptr : forwarding_station(broker, true);
    Station& plain = station();
    std::vector<Station*> stations{forwarding.get(), &plain};
    if (baseline) stations.push_back(baseline.get());
    std::vector<double> seconds(stations.size(), 0.0);
    std::size_t first = 0;
    for (auto _ : state) {
        double iteration = 0;
        for (std::size_t k = 0; k < stations.size(); ++k) {
            const std::size_t i = (first + k) % stations.size();
            const std::string board = next_board();
            auto t = tcp_round(*stations[i], clients, board);
            if (t && stations[i] != &plain && !wait_forwarded(*stations[i], board)) t.reset();
            if (!t) {
                state.SkipWithError("the station did not write every reading");
                return;
            }
            seconds[i] += *t;
            iteration += *t;
        }
        first = (first + 1) % stations.size();
        state.SetIterationTime(iteration);
    }
    const auto readings = static_cast<double>(state.iterations() * state.range(0) * READINGS_PER_CLIENT);
    state.counters["on_readings_per_s"] = readings / seconds[0];
    state.counters["off_readings_per_s"] = readings / seconds[1];
    state.counters["on_over_off"] = seconds[1] / seconds[0];
    state.counters["peak_rss_kib_on"] = static_cast<double>(proc_status_kib(forwarding->pid(), "VmHWM"));
    if (baseline) {
        state.counters["base_on_over_off"] = seconds[1] / seconds[2];
        state.counters["peak_rss_kib_base_on"] = static_cast<double>(proc_status_kib(baseline->pid(), "VmHWM"));
    }
}
BENCHMARK(BM_TcpIngestForwardingOnVsOff)->Arg(16)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);

// The same with both station-side jobs on: forwarding to a local broker and recording every
// board that is written, against a station with both off, in turn. The busy station's round ends,
// untimed, when its rows are forwarded and recorded.
void BM_TcpIngestForwardingAndRecordingOnVsOff(benchmark::State& state) {
    const auto clients = static_cast<std::size_t>(state.range(0));
    constexpr int ROUNDS = 6;
    static TempDir records;
    static Broker broker;
    static std::unique_ptr<Station> busy = [] {
        auto st = std::make_unique<Station>(
            Ports::pick(), std::map<std::string, std::string>{{"MQTT_URL", broker.url()}, {"STATION_ID", "bench"}});
        st->wait_ready(10s);
        st->wait_for_out(CONNECTED, 10s);
        nlohmann::json boards = nlohmann::json::array();
        for (int i = 0; i < ROUNDS; ++i) boards.push_back("rec_" + std::to_string(i));
        call_handler(st->ports().dash, "toggle_record",
                     {{"rec_on.data", false}, {"rec-dir.value", records.path().string()}, {"devs.value", boards}});
        st->wait_for_out("[REC] d\u00e9marr\u00e9", 10s);
        return st;
    }();
    Station& plain = station();
    int round = 0;
    std::map<std::string, std::size_t> recorded;  // rows each record board must hold by now
    double on_s = 0, off_s = 0;
    paired_rounds(
        state,
        [&]() -> std::optional<double> {
            const std::string board = "rec_" + std::to_string(round++ % ROUNDS);
            auto t = tcp_round(*busy, clients, board);
            recorded[board] += clients * static_cast<std::size_t>(READINGS_PER_CLIENT);
            // Untimed: the round's rows forwarded and recorded, so the busy station's work does
            // not run on into the plain station's round.
            if (t && !(wait_forwarded(*busy, board) && wait_recorded(records.path() / board, recorded[board])))
                t.reset();
            return t;
        },
        [&] { return tcp_round(plain, clients, next_board()); }, on_s, off_s);
    const auto readings = static_cast<double>(state.iterations() * state.range(0) * READINGS_PER_CLIENT);
    state.counters["on_readings_per_s"] = readings / on_s;
    state.counters["off_readings_per_s"] = readings / off_s;
    state.counters["on_over_off"] = off_s / on_s;
}
BENCHMARK(BM_TcpIngestForwardingAndRecordingOnVsOff)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(6);

// System calls of a process and its threads while it runs, by name, from `strace -c -f`
// attached to it; read once strace is told to stop.
class SyscallCount {
public:
    explicit SyscallCount(pid_t pid) : file_(dir_.path() / "strace.txt") {
        Child child;
        child.argv = {"/usr/bin/strace", "-c", "-f", "-o", file_.string(), "-p", std::to_string(pid)};
        child.out = dir_.path() / "out.txt";
        child.err = dir_.path() / "err.txt";
        child.dir = dir_.path();
        pid_ = spawn_child(child);
        // strace says on its error stream when it holds the threads.
        wait_until([&] { return read_file(child.err).find("attached") != std::string::npos; }, 10s);
    }
    std::map<std::string, double> stop() {
        ::kill(pid_, SIGINT);
        wait_child(pid_, 10s);
        std::map<std::string, double> calls;
        std::istringstream in(read_file(file_));
        for (std::string line; std::getline(in, line);) {
            // "% time  seconds  usecs/call  calls  errors syscall": the name last, the count fourth.
            std::istringstream words(line);
            std::vector<std::string> w{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
            if (w.size() < 5 || w[0].find_first_not_of("0123456789.") != std::string::npos || w.back() == "total") {
                continue;
            }
            calls[w.back()] = std::stod(w[3]);
        }
        return calls;
    }

private:
    TempDir dir_;
    std::filesystem::path file_;
    pid_t pid_ = -1;
};

struct CatchUp {
    double rows_per_s = 0;
    double station_cpu_us_per_row = 0;
    double broker_cpu_us_per_row = 0;
    std::map<std::string, double> syscalls_per_row;         // when counted
    std::map<std::string, double> broker_syscalls_per_row;  // when counted
};

// Sends `per_board` readings to each of `boards` boards over `clients` connections, each
// connection taking its turn of boards, and waits (untimed) until every live file holds them.
bool many_boards_round(Station& st, std::size_t clients, const std::vector<std::string>& boards,
                       std::size_t per_board) {
    std::vector<std::string> payloads(clients);
    for (std::size_t i = 0; i < per_board; ++i)
        for (std::size_t b = 0; b < boards.size(); ++b) payloads[b % clients] += reading_line(boards[b], i);
    std::vector<int> fds;
    for (std::size_t c = 0; c < clients; ++c) fds.push_back(connect_tcp(st.ports().tcp));
    std::vector<std::thread> senders;
    for (std::size_t c = 0; c < clients; ++c) senders.emplace_back([&, c] { send_all(fds[c], payloads[c]); });
    for (auto& t : senders) t.join();
    bool complete = true;
    for (const std::string& board : boards) complete = complete && wait_rows(st, board, per_board);
    for (int fd : fds) close_fd(fd);
    return complete;
}

// A broker away while 100,000 readings of `boards` boards come in, then back: rows per second
// from the first to the last forwarded row, as a subscriber on the same broker receives them. With
// `count_syscalls`, the system calls of the station and of the broker during the catch-up (strace
// slows both: the rate then means nothing).
std::optional<CatchUp> catch_up(bool baseline, bool count_syscalls, std::size_t boards, std::string& error) {
    constexpr int CLIENTS = 16, PER_CLIENT = 6250, ROWS = CLIENTS * PER_CLIENT;
    Broker broker;
    std::map<std::string, std::string> env{{"MQTT_URL", broker.url()}, {"STATION_ID", "bench"}};
    if (boards > 1000) env["NH3_MAX_BOARDS"] = std::to_string(boards);
    Station st(Ports::pick(), env, true, nullptr, launch_of(baseline));
    if (!st.wait_ready(10s) || !st.wait_for_out(CONNECTED, 10s)) {
        error = "the station did not connect";
        return std::nullopt;
    }
    broker.stop();
    st.wait_for_out(LOST, 10s);
    std::vector<std::string> names;
    for (std::size_t b = 0; b < boards; ++b) names.push_back(boards == 1 ? "outage" : "outage_" + std::to_string(b));
    const bool written = boards == 1 ? tcp_round(st, CLIENTS, names[0], PER_CLIENT).has_value()
                                     : many_boards_round(st, CLIENTS, names, ROWS / boards);
    if (!written) {
        error = "the station did not write every reading";
        return std::nullopt;
    }
    // Back just after a failed attempt, so the subscriber is in place before the station returns.
    std::size_t failures = occurrences(st.out(), LOST);
    wait_until([&] { return occurrences(st.out(), LOST) > failures; }, 60s);
    std::optional<SyscallCount> syscalls;
    if (count_syscalls) syscalls.emplace(st.pid());
    broker.start();
    std::optional<SyscallCount> broker_syscalls;
    if (count_syscalls) broker_syscalls.emplace(broker.pid());
    const double station_cpu0 = proc_cpu_seconds(st.pid()), broker_cpu0 = proc_cpu_seconds(broker.pid());
    Subscriber sub(broker.port(), "nh3/bench/#");
    sub.wait_subscribed();
    if (occurrences(st.out(), CONNECTED) > 1) {
        error = "the station came back before the subscriber";
        return std::nullopt;
    }
    if (!wait_until([&] { return sub.count() >= ROWS + 1; }, 300s)) {
        error = "not every row reached the broker";
        return std::nullopt;
    }
    CatchUp result;
    // CPU per forwarded row, which the load of other processes on the machine does not change.
    result.station_cpu_us_per_row = (proc_cpu_seconds(st.pid()) - station_cpu0) * 1e6 / ROWS;
    result.broker_cpu_us_per_row = (proc_cpu_seconds(broker.pid()) - broker_cpu0) * 1e6 / ROWS;
    if (syscalls) {
        for (const auto& [name, n] : syscalls->stop()) result.syscalls_per_row[name] = n / ROWS;
        for (const auto& [name, n] : broker_syscalls->stop()) result.broker_syscalls_per_row[name] = n / ROWS;
    }
    std::vector<Message> got;
    for (auto& m : sub.messages()) {
        if (m.topic.ends_with("/reading")) got.push_back(std::move(m));
    }
    if (got.size() < static_cast<std::size_t>(ROWS)) {
        error = "fewer readings than rows";
        return std::nullopt;
    }
    Seconds elapsed = got[ROWS - 1].received_at - got.front().received_at;
    result.rows_per_s = (ROWS - 1) / elapsed.count();
    return result;
}

// Catch-up of this build and, with a baseline build, of the baseline, in turn (the first of the
// two alternating): rows per second and station CPU per row of each, and this over the baseline.
void catch_up_pairs(benchmark::State& state, std::size_t boards) {
    const bool compare = !baseline_program().empty();
    std::vector<double> rate(2, 0.0), cpu(2, 0.0), broker_cpu(2, 0.0);
    bool baseline_first = false;
    for (auto _ : state) {
        double iteration = 0;
        for (bool baseline : {baseline_first, !baseline_first}) {
            if (baseline && !compare) continue;
            std::string error;
            auto r = catch_up(baseline, false, boards, error);
            if (!r) {
                state.SkipWithError(((baseline ? "baseline build: " : "this build: ") + error).c_str());
                return;
            }
            const std::size_t i = baseline ? 1 : 0;
            rate[i] += r->rows_per_s;
            cpu[i] += r->station_cpu_us_per_row;
            broker_cpu[i] += r->broker_cpu_us_per_row;
            iteration += 100'000 / r->rows_per_s;
        }
        baseline_first = !baseline_first;
        state.SetIterationTime(iteration);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["catch_up_rows_per_s"] = rate[0] / n;
    state.counters["station_cpu_us_per_row"] = cpu[0] / n;
    state.counters["broker_cpu_us_per_row"] = broker_cpu[0] / n;
    if (compare) {
        state.counters["base_catch_up_rows_per_s"] = rate[1] / n;
        state.counters["base_station_cpu_us_per_row"] = cpu[1] / n;
        state.counters["base_broker_cpu_us_per_row"] = broker_cpu[1] / n;
        state.counters["rows_per_s_over_base"] = rate[0] / rate[1];
    }
}

void BM_ForwardCatchUp(benchmark::State& state) { catch_up_pairs(state, 1); }
BENCHMARK(BM_ForwardCatchUp)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

// The same backlog spread over many boards: each changed cursor is saved (written through to the
// disk) once a second while the catch-up goes on.
void BM_ForwardCatchUpManyBoards(benchmark::State& state) {
    catch_up_pairs(state, static_cast<std::size_t>(state.range(0)));
}
BENCHMARK(BM_ForwardCatchUpManyBoards)->Arg(1000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

// The system calls per forwarded row during a catch-up (under strace) of the station (all its
// threads) and of the broker, which reads each packet in a few reads of its own: with this build's
// station, and the baseline's when there is one.
void BM_ForwardCatchUpSyscalls(benchmark::State& state) {
    for (auto _ : state) {
        for (bool baseline : {false, true}) {
            if (baseline && baseline_program().empty()) continue;
            std::string error;
            auto r = catch_up(baseline, true, 1, error);
            if (!r) {
                state.SkipWithError(((baseline ? "baseline build: " : "this build: ") + error).c_str());
                return;
            }
            for (const auto& [who, calls] : {std::pair{std::string(), &r->syscalls_per_row},
                                             std::pair{std::string("broker_"), &r->broker_syscalls_per_row}}) {
                const std::string prefix = (baseline ? "base_" : "") + who;
                double total = 0;
                for (const auto& [name, per_row] : *calls) {
                    total += per_row;
                    if (per_row >= 0.05) state.counters[prefix + name + "_per_row"] = per_row;
                }
                state.counters[prefix + "syscalls_per_row"] = total;
            }
        }
    }
}
BENCHMARK(BM_ForwardCatchUpSyscalls)->Unit(benchmark::kMillisecond)->Iterations(1);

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
