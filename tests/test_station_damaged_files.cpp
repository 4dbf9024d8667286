// The real program with damaged or missing state: a live file torn inside a quoted field, a data
// folder removed while the broker is away, the README's way to send everything again, a token
// file that is not a regular file, and the page over IPv6. Each test runs its own station (and
// broker) on loopback; every wait is bounded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/http_client.hpp"
#include "tests/support/mqtt_broker.hpp"
#include "tests/support/station.hpp"

using namespace nh3;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;
using namespace nh3::testsupport;
using json = nlohmann::json;

const std::string HEADER = "t_pc,ts_ms,freq_hz,r2_ohm,t_c,rh_pct,p_hpa,vbat,soc,deviceId,src\n";

std::string reading(const std::string& id, long ts) {
    return "{\"deviceId\":\"" + id + "\",\"ts_ms\":" + std::to_string(ts) + ",\"t_c\":21.5}\n";
}

void send_lines(int tcp_port, const std::string& lines) {
    int fd = connect_tcp(tcp_port);
    send_all(fd, lines);
    close_fd(fd);
}

std::string readings(const std::string& id, long first, int n) {
    std::string lines;
    for (int i = 0; i < n; ++i) lines += reading(id, first + i);
    return lines;
}

std::size_t line_ends(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(file, ec)) return 0;
    std::string text = read_file(file);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Device times of the readings that arrived for a board, each once.
std::set<long long> arrived(const Subscriber& sub, const std::string& id) {
    std::set<long long> ts;
    for (const auto& m : sub.messages()) {
        if (m.topic != "nh3/st1/" + id + "/reading") continue;
        json p = json::parse(m.payload, nullptr, false);
        if (p.is_object() && p["ts_ms"].is_number_integer()) ts.insert(p["ts_ms"].get<long long>());
    }
    return ts;
}

std::size_t reading_messages(const Subscriber& sub, const std::string& id) {
    std::size_t n = 0;
    for (const auto& m : sub.messages()) n += m.topic == "nh3/st1/" + id + "/reading";
    return n;
}

std::map<std::string, std::string> forwarding(const Broker& broker, std::map<std::string, std::string> more = {}) {
    more["MQTT_URL"] = broker.url();
    more["STATION_ID"] = "st1";
    return more;
}

// Rows of the board in the view that the page downloads.
std::size_t rows_shown(const Station& station, const std::string& id) {
    HttpReply r = call_handler(station.ports().dash, "on_download", {{"devs.value", {id}}});
    if (r.status != 200) return 0;
    json out = r.json()["outputs"];
    if (!out.contains("download.data")) return 0;
    std::istringstream in(out["download.data"]["content"].get<std::string>());
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.rfind(id + ",", 0) == 0;
    return n;
}

}  // namespace

// A live file whose last row was cut inside a quoted field by a power cut. The station closes
// that row before its first append, so the next 50 readings are all shown and all forwarded;
// the 5 rows before the tear are forwarded too.
TEST(DamagedFiles, ATornQuotedLastRowHidesNoReadingAfterIt) {
    Broker broker;
    Subscriber sub(broker.port(), "nh3/#");
    ASSERT_TRUE(sub.wait_subscribed());
    Station station(Ports::pick(), forwarding(broker, {{"MQTT_FROM", "start"}}), true, [](const fs::path& dir) {
        std::string text = HEADER;
        for (int i = 0; i < 5; ++i)
            text += "2025-03-14T09:26:5" + std::to_string(i) + "," + std::to_string(i) + ",,,21.5,,,,,T,ws\n";
        text += "2025-03-14T09:26:59,5,,,21.5,,,,,\"T,half";  // no closing quote, no line end
        fs::create_directories(dir / "data");
        write_file(dir / "data" / "live_T.csv", text);
    });
    ASSERT_TRUE(station.wait_ready()) << station.err();
    send_lines(station.ports().tcp, readings("T", 100, 50));
    ASSERT_TRUE(wait_until([&] { return line_ends(station.live_file("T")) == 1 + 5 + 1 + 50; })) << station.out();

    EXPECT_TRUE(wait_until([&] { return rows_shown(station, "T") == 50; }, 10s)) << rows_shown(station, "T");
    ASSERT_TRUE(wait_until([&] { return arrived(sub, "T").size() == 55; }, 20s)) << arrived(sub, "T").size();
    std::set<long long> expected;
    for (long long i = 0; i < 5; ++i) expected.insert(i);
    for (long long i = 100; i < 150; ++i) expected.insert(i);
    EXPECT_EQ(arrived(sub, "T"), expected);
}

// A file an older station went on appending to after the tear: the torn row swallowed the row
// appended right after it, and the rows after that are shown and forwarded all the same.
TEST(DamagedFiles, RowsAppendedAfterATornRowByAnOlderStationAreAllForwarded) {
    Broker broker;
    Subscriber sub(broker.port(), "nh3/#");
    ASSERT_TRUE(sub.wait_subscribed());
    Station station(Ports::pick(), forwarding(broker, {{"MQTT_FROM", "start"}}), true, [](const fs::path& dir) {
        std::string text = HEADER + "2025-03-14T09:26:50,0,,,21.5,,,,,U,ws\n";
        text += "2025-03-14T09:26:51,1,,,21.5,,,,,\"U,half";  // torn inside its quoted field
        for (int i = 2; i < 12; ++i) text += "2025-03-14T09:26:52," + std::to_string(i) + ",,,21.5,,,,,U,ws\n";
        fs::create_directories(dir / "data");
        write_file(dir / "data" / "live_U.csv", text);
    });
    ASSERT_TRUE(station.wait_ready()) << station.err();
    send_lines(station.ports().tcp, readings("U", 100, 5));
    std::set<long long> expected = {0, 100, 101, 102, 103, 104};
    for (long long i = 3; i < 12; ++i) expected.insert(i);  // row 2 went into the torn row's line
    ASSERT_TRUE(wait_until([&] { return arrived(sub, "U").size() == expected.size(); }, 20s))
        << arrived(sub, "U").size() << "\n"
        << station.out();
    EXPECT_EQ(arrived(sub, "U"), expected);
    EXPECT_TRUE(wait_until([&] { return rows_shown(station, "U") == 5; }, 10s)) << rows_shown(station, "U");
}

// The data folder removed while the broker is away: the readings taken in meanwhile are all
// forwarded once the station and the broker are back, and the README's way to send everything
// again (stop, remove data/.forward/, start once with MQTT_FROM=start) sends every row again.
TEST(DamagedFiles, ADataFolderRemovedWhileTheBrokerIsAwayLosesNoReading) {
    BrokerOptions options;
    options.persistence = true;
    Broker broker(options);
    Subscriber sub(broker.port(), "nh3/#", "nh3-test-damaged");
    ASSERT_TRUE(sub.wait_subscribed());
    Station station(Ports::pick(), forwarding(broker));
    ASSERT_TRUE(station.wait_ready()) << station.err();
    ASSERT_TRUE(station.wait_for_out("[MQTT] connect\u00e9 \u00e0", 10s)) << station.out();
    send_lines(station.ports().tcp, readings("D", 0, 5));
    ASSERT_TRUE(wait_until([&] { return arrived(sub, "D").size() == 5; }, 20s)) << station.out();

    broker.stop();
    ASSERT_TRUE(station.wait_for_out("[MQTT] connexion perdue (", 10s)) << station.out();
    fs::remove_all(station.data_dir());
    send_lines(station.ports().tcp, readings("D", 100, 50));
    ASSERT_TRUE(wait_until([&] { return line_ends(station.live_file("D")) == 51; })) << station.out();
    EXPECT_TRUE(wait_until([&] { return fs::exists(station.data_dir() / ".forward" / "started"); })) << station.out();
    station.stop();
    station.restart();
    ASSERT_TRUE(station.wait_ready()) << station.err();
    broker.start();
    ASSERT_TRUE(wait_until([&] { return arrived(sub, "D").size() == 55; }, 30s)) << arrived(sub, "D").size() << "\n"
                                                                                 << station.out();

    // Everything again, as the README says.
    station.stop();
    const std::size_t before = reading_messages(sub, "D");
    fs::remove_all(station.data_dir() / ".forward");
    station.restart({{"MQTT_FROM", "start"}});
    ASSERT_TRUE(station.wait_ready()) << station.err();
    EXPECT_TRUE(wait_until([&] { return reading_messages(sub, "D") >= before + 50; }, 30s))
        << reading_messages(sub, "D") - before;
}

// A token file that is not a regular file: the start completes, says so, and makes a token where
// it can (a named pipe is replaced) or serves this machine only (a folder stays).
TEST(DamagedFiles, ATokenFileThatIsNoRegularFileDoesNotHoldTheStart) {
    struct Case {
        const char* what;
        bool fifo;
        const char* said;
        bool token_made;
    } cases[] = {
        {"named pipe", true, "is a named pipe, not a token file", true},
        {"folder", false, "is a folder, not a token file", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Station station(Ports::pick(), {}, true, [&](const fs::path& dir) {
            fs::create_directories(dir / "data");
            const fs::path token = dir / "data" / ".access_token";
            if (c.fifo) {
                ASSERT_EQ(::mkfifo(token.c_str(), 0600), 0);
            } else {
                fs::create_directories(token);
            }
        });
        ASSERT_TRUE(station.wait_ready()) << station.err() << station.out();
        EXPECT_TRUE(station.wait_for_err(c.said)) << station.err();
        EXPECT_EQ(http_request(station.ports().dash, "GET", "/").status, 200);
        if (c.token_made) {
            EXPECT_TRUE(station.wait_for_out("/?token=")) << station.out();
            EXPECT_TRUE(fs::is_regular_file(station.data_dir() / ".access_token"));
        } else {
            EXPECT_TRUE(station.wait_for_err("no access token, the dashboard serves this machine only"))
                << station.err();
        }
    }
}

// The page over IPv6 loopback, where the system has it; IPv4 still answers.
TEST(DamagedFiles, ThePageAnswersOverIpv6Loopback) {
    int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 loop{};
    loop.sin6_family = AF_INET6;
    loop.sin6_addr = in6addr_loopback;
    const bool has_v6 = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&loop), sizeof loop) == 0;
    if (probe >= 0) ::close(probe);
    if (!has_v6) GTEST_SKIP() << "this system has no IPv6 loopback";

    Station station;
    ASSERT_TRUE(station.wait_ready()) << station.err();
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    loop.sin6_port = htons(static_cast<uint16_t>(station.ports().dash));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&loop), sizeof loop), 0) << std::strerror(errno);
    send_all(fd,
             "GET / HTTP/1.1\r\nHost: [::1]:" + std::to_string(station.ports().dash) + "\r\nConnection: close\r\n\r\n");
    std::string answer;
    char buf[4096];
    for (int i = 0; i < 10000; ++i) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 OK");
    EXPECT_EQ(http_request(station.ports().dash, "GET", "/").status, 200);
}
