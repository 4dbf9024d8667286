// The alarms, measured side by side in one run:
//
//   build/bench/bench_alarms --benchmark_counters_tabular=true
//
// BM_ReadingToOutputsLatency (whole process): the built station with forwarding to a real broker
// and a web hook to a receiver on 127.0.0.1, 20 rules; 200 boards on TCP send 10 readings a second
// each for 10 s (after 2 s without alarms); every 20th reading of a board fires an alarm and the
// next ends it. Counters: from the moment the firing reading is sent (before its append, so an
// upper bound of the time from the append) to its console line as read on the station's output
// (`console_`), to its delivery to a subscriber of the broker (`broker_`), and to the hook's
// request as read whole by the receiver (`hook_`): p50/p99/max in ms (goal p99 <= 100 ms), and
// how many alarms each output missed (`*_missed`, 0 expected).
//
// BM_StationIngestWithRules (whole process): 16 boards send 2000 readings each as fast as they
// can over TCP, timed until the live files hold every row; rounds alternate between no rules and
// 20 rules (one firing on every 97th reading), set through the page's handler. Counter
// `rules_over_none`: readings per second with the rules over without (goal >= 0.95).
//
// BM_AppendToAlarmLatency (in process): 200 boards send 10 readings a second each for 5 s with 20 rules in
// force (each board's file made and met before); every 20th reading of a board fires an alarm
// and the next ends it. Counters: the time
// from the append of a firing row to the moment its change is handed to the outputs (after the
// saved states and the journal, where the console line, the broker message and the web hook's
// request are queued), p50/p99/max in ms (goal p99 <= 100 ms).
//
// BM_IngestWithRules (in process): rows appended as fast as the intake can, in batches, with the follower and
// the alarm job running, alternately with no rules and with 20 rules. Counter `rules_over_none`:
// throughput with the rules over throughput without (goal >= 0.95).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/exposure_state.hpp"
#include "access/follower.hpp"
#include "access/live_tail.hpp"
#include "alarms/rule_store.hpp"
#include "alarms/station_alarms.hpp"
#include "core/live_growth.hpp"
#include "core/live_layout.hpp"
#include "core/settings.hpp"
#include "core/whole_append.hpp"
#include "intake/live_files.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/http_receiver.hpp"
#include "tests/support/mqtt_broker.hpp"
#include "tests/support/station.hpp"

using namespace nh3;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// 19 rules that hold no alarm at these readings, and one on freq_hz that fires above
// `fires_above`.
std::string twenty_rules(double fires_above = 0.5) {
    std::string text =
        R"({"rules": [{"name": "fires", "value": "freq_hz", "above": )" + std::to_string(fires_above) + "}";
    const char* values[] = {"t_c", "rh_pct", "p_hpa", "vbat", "soc", "r2_ohm", "nh3_ppm"};
    for (int i = 0; i < 18; ++i) {
        text += R"(, {"name": "quiet )" + std::to_string(i) + R"(", "value": ")" + values[i % 7] +
                R"(", "above": 1e12, "for_s": 5})";
    }
    text += R"(, {"name": "silence", "silent_for_s": 60}]})";
    return text;
}

struct Stack {
    testsupport::TempDir dir;
    explicit Stack(const std::string& rules) {
        core::settings_at_start().DATA_DIR = dir.path();
        testsupport::write_file(dir.path() / "alarms.json", rules);
        access::forget_live_states();
        access::start_follower();
        access::start_exposure();
        alarms::start_alarms();
    }
    ~Stack() {
        alarms::stop_alarms();
        access::stop_exposure();
        access::stop_follower();
        access::forget_live_states();
    }
};

// A row at the PC time now, as the intake writes it (an old time would make every board silent),
// with a device time of its own (a repeated reading is a copy, which no job evaluates again).
std::string row(int board, bool high) {
    static std::atomic<long long> ts{0};
    return intake::pc_time_iso_now() + "," + std::to_string(++ts) + "," + std::string(high ? "1" : "0") +
           ",12345.6,21.5,45.2,1013.2,3.91,87,B" + std::to_string(board) + ",ws\n";
}

void BM_AppendToAlarmLatency(benchmark::State& state) {
    constexpr int BOARDS = 200, HZ = 10, SECONDS = 5, EVERY = 20;
    Stack stack(twenty_rules());
    std::mutex lock;
    std::map<std::string, Clock::time_point> fired_at;  // board -> append of its latest firing row
    std::vector<double> latencies_ms;
    alarms::add_alarm_listener([&](const alarms::AlarmEvent& e) {
        if (e.change != alarms::Change::Fired) return;
        const auto now = Clock::now();
        std::lock_guard guard(lock);
        auto it = fired_at.find(e.board);
        if (it != fired_at.end()) {
            latencies_ms.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
        }
    });
    std::mutex file_lock;
    const std::string header = std::string(core::LIVE_HEADER) + "\n";
    std::size_t firing_rows = 0;
    // Every board's file made and met first: what is measured is a running station.
    for (int b = 0; b < BOARDS; ++b) {
        const std::string name = core::live_file_name("B" + std::to_string(b));
        core::append_whole(stack.dir.path() / name, header, row(b, false), file_lock);
        core::live_file_grew(name);
    }
    testsupport::wait_until(
        [&] {
            return alarms::board_alarms("B" + std::to_string(BOARDS - 1)).size() == 20 &&
                   alarms::board_alarms("B0").size() == 20;
        },
        30s);
    for (auto _ : state) {
        const auto step = std::chrono::nanoseconds(1'000'000'000LL / (BOARDS * HZ));
        auto next = Clock::now();
        for (long long i = 0; i < static_cast<long long>(BOARDS) * HZ * SECONDS; ++i) {
            std::this_thread::sleep_until(next);
            next += step;
            const int b = static_cast<int>(i % BOARDS);
            const bool high = (i / BOARDS) % EVERY == EVERY / 2;
            const std::string name = core::live_file_name("B" + std::to_string(b));
            if (high) {
                std::lock_guard guard(lock);
                fired_at["B" + std::to_string(b)] = Clock::now();
                ++firing_rows;
            }
            core::append_whole(stack.dir.path() / name, header, row(b, high), file_lock);
            core::live_file_grew(name);
        }
        testsupport::wait_until(
            [&] {
                std::lock_guard guard(lock);
                return latencies_ms.size() >= firing_rows;
            },
            30s);
    }
    std::lock_guard guard(lock);
    state.counters["alarms"] = static_cast<double>(latencies_ms.size());
    state.counters["p50_ms"] = percentile(latencies_ms, 0.50);
    state.counters["p90_ms"] = percentile(latencies_ms, 0.90);
    state.counters["p99_ms"] = percentile(latencies_ms, 0.99);
    state.counters["max_ms"] = percentile(latencies_ms, 1.0);
}
BENCHMARK(BM_AppendToAlarmLatency)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_IngestWithRules(benchmark::State& state) {
    constexpr int BOARDS = 200, BATCH = 2000;
    Stack stack(R"({"rules": []})");
    const std::string none = R"({"rules": []})", twenty = twenty_rules();
    std::mutex file_lock;
    const std::string header = std::string(core::LIVE_HEADER) + "\n";
    double none_ms = 0, rules_ms = 0;
    long long k = 0;
    auto batch = [&] {
        const auto t0 = Clock::now();
        for (int i = 0; i < BATCH; ++i, ++k) {
            const int b = static_cast<int>(k % BOARDS);
            const std::string name = core::live_file_name("B" + std::to_string(b));
            core::append_whole(stack.dir.path() / name, header, row(b, k % 97 == 0), file_lock);
            core::live_file_grew(name);
        }
        return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    };
    for (auto _ : state) {
        alarms::write_rules(none);
        none_ms += batch();
        alarms::write_rules(twenty);
        rules_ms += batch();
    }
    state.counters["none_us_per_row"] = none_ms * 1000.0 / (static_cast<double>(state.iterations()) * BATCH);
    state.counters["rules_us_per_row"] = rules_ms * 1000.0 / (static_cast<double>(state.iterations()) * BATCH);
    state.counters["rules_over_none"] = none_ms / rules_ms;
}
BENCHMARK(BM_IngestWithRules)->Unit(benchmark::kMillisecond)->Iterations(20);

// ---- Whole process -------------------------------------------------------------------------------

// The station's standard output through a FIFO: each line with the moment it was read.
class ConsoleReader {
public:
    explicit ConsoleReader(const fs::path& fifo) {
        if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
        // Read and write: the open never waits for the station, and its end is no end of file.
        fd_ = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        if (fd_ < 0) throw std::runtime_error("cannot open the FIFO");
        thread_ = std::thread([this] { read_lines(); });
    }
    ~ConsoleReader() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    ConsoleReader(const ConsoleReader&) = delete;
    ConsoleReader& operator=(const ConsoleReader&) = delete;

    std::vector<std::pair<std::string, Clock::time_point>> lines() const {
        std::lock_guard guard(lock_);
        return lines_;
    }
    bool wait_for(const std::string& part, std::chrono::milliseconds timeout) const {
        return testsupport::wait_until(
            [&] {
                std::lock_guard guard(lock_);
                return std::any_of(lines_.begin(), lines_.end(),
                                   [&](const auto& l) { return l.first.find(part) != std::string::npos; });
            },
            timeout);
    }

private:
    void read_lines() {
        std::string pending;
        char buf[65536];
        while (!stop_.load()) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) continue;
            const auto now = Clock::now();
            pending.append(buf, static_cast<std::size_t>(n));
            std::size_t start = 0;
            std::lock_guard guard(lock_);
            for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n', start)) {
                lines_.emplace_back(pending.substr(start, end - start), now);
                start = end + 1;
            }
            pending.erase(0, start);
        }
    }
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex lock_;
    std::vector<std::pair<std::string, Clock::time_point>> lines_;
};

std::string reading_line(int board, long long ts, bool high) {
    return "{\"deviceId\":\"B" + std::to_string(board) + "\",\"ts_ms\":" + std::to_string(ts) +
           ",\"freq_hz\":" + (high ? "30000.5" : "10523.4") +
           ",\"r2_ohm\":12345.678,\"t_c\":21.5,\"rh_pct\":45.25,\"p_hpa\":1013.2,\"vbat\":3.912,\"soc\":87}\n";
}

// Latencies of the k-th firing of each board on one output: the moment the output showed it
// minus the moment its reading was sent.
struct OutputLatency {
    std::vector<double> ms;
    std::size_t missed = 0;
};

OutputLatency match(const std::map<int, std::vector<Clock::time_point>>& sent,
                    const std::map<int, std::vector<Clock::time_point>>& seen) {
    OutputLatency out;
    for (const auto& [board, times] : sent) {
        auto it = seen.find(board);
        const std::size_t n = it == seen.end() ? 0 : it->second.size();
        for (std::size_t k = 0; k < times.size(); ++k) {
            if (k >= n) {
                ++out.missed;
                continue;
            }
            out.ms.push_back(std::chrono::duration<double, std::milli>(it->second[k] - times[k]).count());
        }
    }
    return out;
}

int board_number(const std::string& id) { return id.size() > 1 && id[0] == 'B' ? std::stoi(id.substr(1)) : -1; }

void report(benchmark::State& state, const std::string& name, const OutputLatency& l) {
    state.counters[name + "_p50_ms"] = percentile(l.ms, 0.50);
    state.counters[name + "_p99_ms"] = percentile(l.ms, 0.99);
    state.counters[name + "_max_ms"] = percentile(l.ms, 1.0);
    state.counters[name + "_missed"] = static_cast<double>(l.missed);
}

void BM_ReadingToOutputsLatency(benchmark::State& state) {
    constexpr int BOARDS = 200, HZ = 10, WARM_S = 2, SECONDS = 10, EVERY = 20;
    testsupport::Broker broker;
    testsupport::HttpReceiver hook;
    testsupport::TempDir pipes;
    ConsoleReader console(pipes.path() / "stdout");
    testsupport::Launch launch;
    launch.stdout_to = pipes.path() / "stdout";
    const std::string rules = twenty_rules(20000);
    testsupport::Station station(
        testsupport::Ports::pick(),
        {{"MQTT_URL", broker.url()}, {"STATION_ID", "st1"}, {"ALARM_WEBHOOK_URL", hook.url()}}, true,
        [&](const fs::path& folder) {
            fs::create_directories(folder / "data");
            testsupport::write_file(folder / "data" / "alarms.json", rules);
        },
        launch);
    if (!console.wait_for("[TCP] listening on", 10s) || !station.wait_dashboard(10s)) {
        state.SkipWithError("the station did not start");
        return;
    }
    testsupport::Subscriber sub(broker.port(), "nh3/st1/+/alarm/#");
    if (!sub.wait_subscribed()) {
        state.SkipWithError("no subscription");
        return;
    }
    std::vector<int> fds;
    for (int b = 0; b < BOARDS; ++b) fds.push_back(testsupport::connect_tcp(station.ports().tcp));

    std::map<int, std::vector<Clock::time_point>> sent;  // board -> send of each firing reading
    for (auto _ : state) {
        const auto step = std::chrono::nanoseconds(1'000'000'000LL / (BOARDS * HZ));
        auto next = Clock::now();
        const long long warm = static_cast<long long>(BOARDS) * HZ * WARM_S;
        const long long total = warm + static_cast<long long>(BOARDS) * HZ * SECONDS;
        for (long long i = 0; i < total; ++i) {
            std::this_thread::sleep_until(next);
            next += step;
            const int b = static_cast<int>(i % BOARDS);
            const long long k = i / BOARDS;
            const bool high = i >= warm && k % EVERY == EVERY / 2;
            if (high) sent[b].push_back(Clock::now());
            testsupport::send_all(fds[static_cast<std::size_t>(b)], reading_line(b, k + 1, high));
        }
    }
    std::size_t fired = 0;
    for (const auto& [b, times] : sent) fired += times.size();
    // Every output has them all, or the time is up.
    testsupport::wait_until([&] { return hook.bodies().size() >= 2 * fired && sub.count() >= 2 * fired; }, 60s);
    for (int fd : fds) testsupport::close_fd(fd);

    std::map<int, std::vector<Clock::time_point>> on_console, on_broker, on_hook;
    for (const auto& [line, at] : console.lines()) {
        const auto rule = line.find(" « fires » déclenchée");
        if (line.rfind("[ALARME] ", 0) == 0 && rule != std::string::npos) {
            on_console[board_number(line.substr(9, rule - 9))].push_back(at);
        }
    }
    for (const testsupport::Message& m : sub.messages()) {
        nlohmann::json j = nlohmann::json::parse(m.payload, nullptr, false);
        const std::string prefix = "nh3/st1/", suffix = "/alarm/fires";
        if (!j.is_object() || j.value("state", "") != "firing" || !m.topic.ends_with(suffix)) continue;
        const std::string board = m.topic.substr(prefix.size(), m.topic.size() - prefix.size() - suffix.size());
        on_broker[board_number(board)].push_back(m.received_at);
    }
    const auto bodies = hook.bodies();
    const auto arrivals = hook.arrivals();
    for (std::size_t i = 0; i < bodies.size() && i < arrivals.size(); ++i) {
        nlohmann::json j = nlohmann::json::parse(bodies[i], nullptr, false);
        if (!j.is_object() || j.value("change", "") != "firing" || j.value("rule", "") != "fires") continue;
        on_hook[board_number(j.value("deviceId", ""))].push_back(arrivals[i]);
    }
    state.counters["alarms"] = static_cast<double>(fired);
    report(state, "console", match(sent, on_console));
    report(state, "broker", match(sent, on_broker));
    report(state, "hook", match(sent, on_hook));
}
BENCHMARK(BM_ReadingToOutputsLatency)->Unit(benchmark::kMillisecond)->Iterations(1);

std::size_t count_lines(const fs::path& file) {
    std::string text;
    try {
        text = testsupport::read_file(file);
    } catch (const std::exception&) {
        return 0;
    }
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// 16 boards of their own send 2000 readings each at once; the time until their live files hold
// every row, in seconds (nothing when they never do).
std::optional<double> ingest_round(const testsupport::Station& station, int round) {
    constexpr int CLIENTS = 16, READINGS = 2000;
    std::vector<std::string> payloads(CLIENTS);
    for (int c = 0; c < CLIENTS; ++c) {
        const int board = 1000 + round * CLIENTS + c;
        for (int i = 0; i < READINGS; ++i)
            payloads[static_cast<std::size_t>(c)] += reading_line(board, i + 1, i % 97 == 50);
    }
    std::vector<int> fds;
    for (int c = 0; c < CLIENTS; ++c) fds.push_back(testsupport::connect_tcp(station.ports().tcp));
    const auto t0 = Clock::now();
    std::vector<std::thread> senders;
    for (int c = 0; c < CLIENTS; ++c) {
        senders.emplace_back(
            [&, c] { testsupport::send_all(fds[static_cast<std::size_t>(c)], payloads[static_cast<std::size_t>(c)]); });
    }
    for (auto& t : senders) t.join();
    const bool complete = testsupport::wait_until(
        [&] {
            for (int c = 0; c < CLIENTS; ++c) {
                if (count_lines(station.live_file("B" + std::to_string(1000 + round * CLIENTS + c))) < READINGS + 1)
                    return false;
            }
            return true;
        },
        120s);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    for (int fd : fds) testsupport::close_fd(fd);
    if (!complete) return std::nullopt;
    return seconds;
}

void BM_StationIngestWithRules(benchmark::State& state) {
    testsupport::Station station;
    if (!station.wait_ready(10s)) {
        state.SkipWithError("the station did not start");
        return;
    }
    const std::string none = R"({"rules": []})", twenty = twenty_rules(20000);
    auto set_rules = [&](const std::string& text) {
        testsupport::HttpReply r =
            testsupport::call_handler(station.ports().dash, "alarm_rules_save", {{"alarm.rules", text}});
        return r.status == 200 && r.json()["outputs"].value("rules_error", "?").empty();
    };
    double none_s = 0, rules_s = 0;
    int round = 0;
    for (auto _ : state) {
        std::optional<double> a, b;
        if (set_rules(none)) a = ingest_round(station, round++);
        if (set_rules(twenty)) b = ingest_round(station, round++);
        if (!a || !b) {
            state.SkipWithError("a round did not complete");
            return;
        }
        none_s += *a;
        rules_s += *b;
    }
    const double readings = static_cast<double>(state.iterations()) * 16 * 2000;
    state.counters["none_readings_per_s"] = readings / none_s;
    state.counters["rules_readings_per_s"] = readings / rules_s;
    state.counters["rules_over_none"] = none_s / rules_s;
}
BENCHMARK(BM_StationIngestWithRules)->Unit(benchmark::kMillisecond)->Iterations(6);

}  // namespace

BENCHMARK_MAIN();
