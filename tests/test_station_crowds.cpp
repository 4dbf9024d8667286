// The real program against crowds: four addresses that fill every connection cap, a churn of
// connections that are refused, silent board connections, and more board ids than the bound.
// Each test runs its own station on loopback; every loop is bounded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_client.hpp"
#include "tests/support/station.hpp"

using namespace nh3;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;
using namespace nh3::testsupport;

std::string reading(const std::string& id, int ts) {
    return R"({"deviceId":")" + id + R"(","ts_ms":)" + std::to_string(ts) + R"(,"t_c":21.5})" + "\n";
}

std::string local_label(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

// Opens the WebSocket of a board from `source` and sends one text message; -1 when refused.
int websocket_board(const char* source, int port, const std::string& message) {
    int fd = connect_from(source, port);
    if (fd < 0) return -1;
    send_all(fd,
             "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    std::string answer;
    char buf[1024];
    while (answer.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            ::close(fd);
            return -1;
        }
        answer.append(buf, static_cast<std::size_t>(n));
    }
    if (answer.rfind("HTTP/1.1 101", 0) != 0) {
        ::close(fd);
        return -1;
    }
    // One masked text frame (a client's frames are masked; a zero mask leaves the bytes as they are).
    std::string frame;
    frame += static_cast<char>(0x81);
    frame += static_cast<char>(0x80 | message.size());
    frame += std::string(4, '\0');
    frame += message;
    send_all(fd, frame);
    return fd;
}

// Whether the peer has closed the connection: reads until EOF, bounded by `timeout`.
bool closed_by_peer(int fd, std::chrono::milliseconds timeout) {
    timeval tv{0, 100 * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[512];
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0) return true;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
    }
    return false;
}

// Sum of the counts of every "[tag] <head><n> <unit>..." line, and how many lines there were.
struct Counted {
    long long total = 0;
    int lines = 0;
};
Counted counted(const std::string& out, const std::string& prefix) {
    Counted c;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(prefix, 0) != 0) continue;
        std::string digits;
        for (std::size_t i = prefix.size();
             i < line.size() && (std::isdigit(static_cast<unsigned char>(line[i])) || line[i] == ','); ++i) {
            if (line[i] != ',') digits += line[i];
        }
        if (digits.empty()) continue;
        c.total += std::stoll(digits);
        ++c.lines;
    }
    return c;
}

// The WebSocket listener opens on its own thread, after the station reports it ready.
bool websocket_listening(const Station& station) {
    return wait_until([&] {
        int fd = connect_from("127.0.0.1", station.ports().ws);
        if (fd >= 0) ::close(fd);
        return fd >= 0;
    });
}

void raise_own_file_limit() {
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    rlimit raised = own;
    raised.rlim_cur = own.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
}

Launch at_1024_descriptors() { return Launch{{"/usr/bin/prlimit", "--nofile=1024:1024"}, {}}; }

// A board that sends a reading every 200 ms on one connection until told to stop, and says
// whether a send ever failed.
struct StreamingBoard {
    int fd = -1;
    std::string label;
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::atomic<bool> failed{false};
    std::thread thread;
    StreamingBoard(const char* source, int port, std::string id) {
        fd = connect_from(source, port);
        if (fd < 0) {
            failed = true;
            return;
        }
        label = local_label(fd);
        thread = std::thread([this, id = std::move(id)] {
            for (int i = 0; i < 1000 && !stop; ++i) {
                std::string line = reading(id, i);
                if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
                    failed = true;
                    return;
                }
                ++sent;
                std::this_thread::sleep_for(200ms);
            }
        });
    }
    ~StreamingBoard() {
        stop = true;
        if (thread.joinable()) thread.join();
        if (fd >= 0) ::close(fd);
    }
};

std::size_t rows_of(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(file, ec)) return 0;
    std::string text = read_file(file);
    std::size_t n = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    return n > 0 ? n - 1 : 0;
}

}  // namespace

// Four addresses fill every cap (a quarter each). A board from a fifth address still gets in over
// TCP and over WebSocket, and so does the page from 127.0.0.1, in the place of idle connections;
// a board that was streaming from one of the crowding addresses keeps its connection.
TEST(Crowds, FourCrowdingAddressesKeepNoNewBoardAndNoPageOut) {
    raise_own_file_limit();
    if (!fs::exists("/usr/bin/prlimit")) GTEST_SKIP() << "prlimit (util-linux) is missing";
    Station station(Ports::pick(), {}, true, {}, at_1024_descriptors());
    ASSERT_TRUE(station.wait_ready()) << station.err();
    ASSERT_TRUE(websocket_listening(station)) << station.err();

    StreamingBoard streaming("127.0.0.2", station.ports().tcp, "STREAM");
    ASSERT_FALSE(streaming.failed);
    ASSERT_TRUE(wait_until([&] { return rows_of(station.live_file("STREAM")) >= 2; })) << station.out();

    // At 1,024 descriptors the caps are 448 board and 224 dashboard connections, a quarter per
    // address: 150 from each address on each port fill them all, and the rest are refused.
    const char* crowd[] = {"127.0.0.2", "127.0.0.4", "127.0.0.5", "127.0.0.6"};
    std::vector<int> idle;
    for (const char* source : crowd) {
        for (int port : {station.ports().tcp, station.ports().ws, station.ports().dash}) {
            for (int i = 0; i < 150; ++i) {
                int fd = connect_from(source, port);
                if (fd >= 0) idle.push_back(fd);
            }
        }
    }
    EXPECT_EQ(idle.size(), 4u * 3 * 150);
    for (const char* source : crowd) {
        for (const std::string tag : {"[TCP] refused ", "[WS] refused ", "[APP] refused "}) {
            EXPECT_TRUE(station.wait_for_out(tag + source + ": ", 10s)) << tag << source << "\n" << station.out();
        }
    }

    // The newcomers: each is let in at its first try.
    int board = connect_from("127.0.0.3", station.ports().tcp);
    ASSERT_GE(board, 0);
    send_all(board, reading("NEW_TCP", 1));
    EXPECT_TRUE(wait_until([&] { return rows_of(station.live_file("NEW_TCP")) == 1; })) << station.out();
    int ws_board = websocket_board("127.0.0.3", station.ports().ws, R"({"deviceId":"NEW_WS","ts_ms":1})");
    EXPECT_GE(ws_board, 0) << station.out();
    EXPECT_TRUE(wait_until([&] { return rows_of(station.live_file("NEW_WS")) == 1; })) << station.out();
    HttpReply page = http_request(station.ports().dash, "GET", "/");
    EXPECT_EQ(page.status, 200);
    HttpReply tick = call_handler(station.ports().dash, "refresh_broker_card", nlohmann::json::object());
    EXPECT_EQ(tick.status, 200) << tick.body;

    // The streaming board was never the one closed, and its rows go on arriving.
    const std::size_t before = rows_of(station.live_file("STREAM"));
    EXPECT_TRUE(wait_until([&] { return rows_of(station.live_file("STREAM")) >= before + 3; })) << station.out();
    EXPECT_FALSE(streaming.failed);
    EXPECT_EQ(station.out().find("client disconnected " + streaming.label + "\n"), std::string::npos);
    EXPECT_NE(station.out().find("[TCP] closed 127.0.0."), std::string::npos) << "room was made and said";

    close_fd(board);
    if (ws_board >= 0) ::close(ws_board);
    for (int fd : idle) ::close(fd);
}

// A churn of connections from an address at its cap: a line at the first refusal, then at most
// one per period, and the counts add up to every refused connection.
TEST(Crowds, RefusalsAreCountedInOneLinePerAddressAndPeriod) {
    raise_own_file_limit();
    if (!fs::exists("/usr/bin/prlimit")) GTEST_SKIP() << "prlimit (util-linux) is missing";
    Station station(Ports::pick(), {}, true, {}, at_1024_descriptors());
    ASSERT_TRUE(station.wait_ready()) << station.err();

    // 112 connections are the per-address cap at this limit.
    std::vector<int> held;
    for (int i = 0; i < 112; ++i) {
        int fd = connect_from("127.0.0.2", station.ports().tcp);
        ASSERT_GE(fd, 0);
        held.push_back(fd);
    }
    const int churn = 3000;
    for (int i = 0; i < churn; ++i) {
        int fd = connect_from("127.0.0.2", station.ports().tcp);
        if (fd >= 0) ::close(fd);
    }
    // Connections are accepted in order: once a later board is written, every churned one was seen.
    int board = connect_from("127.0.0.3", station.ports().tcp);
    ASSERT_GE(board, 0);
    send_all(board, reading("AFTER", 1));
    ASSERT_TRUE(wait_until([&] { return rows_of(station.live_file("AFTER")) == 1; }, 30s)) << station.out();
    station.stop();  // the stop writes the counts of the periods still open

    const std::string out = station.out();
    Counted refused = counted(out, "[TCP] refused 127.0.0.2: ");
    EXPECT_EQ(refused.total, churn) << out.substr(0, 4000);
    EXPECT_GE(refused.lines, 1);
    EXPECT_LE(refused.lines, 2 + 6) << "one at once, then at most one per 10 s";
    EXPECT_NE(out.find("[TCP] refused 127.0.0.2: 1 connection (too many)\n"), std::string::npos);
    EXPECT_TRUE(std::regex_search(
        out, std::regex(R"(\[TCP\] refused 127\.0\.0\.2: [0-9,]+ connections in 10 s \(too many\)\n)")))
        << out.substr(0, 4000);
    for (int fd : held) ::close(fd);
    close_fd(board);
}

// A board connection that sends no complete line for BOARD_IDLE_S is closed with a line; over TCP
// and over WebSocket; a board that sends keeps its connection.
TEST(Crowds, SilentBoardConnectionsAreClosedAndSendingOnesKept) {
    Station station(Ports::pick(), {{"BOARD_IDLE_S", "2"}});
    ASSERT_TRUE(station.wait_ready()) << station.err();
    ASSERT_TRUE(websocket_listening(station)) << station.err();
    StreamingBoard streaming("127.0.0.1", station.ports().tcp, "KEPT");
    int silent_tcp = connect_from("127.0.0.4", station.ports().tcp);
    ASSERT_GE(silent_tcp, 0);
    send_all(silent_tcp, "{\"deviceId\":\"HALF");  // no line end: not a complete line
    int silent_ws = websocket_board("127.0.0.5", station.ports().ws, "{\"deviceId\":\"WS_ONCE\",\"ts_ms\":1}");
    ASSERT_GE(silent_ws, 0);

    EXPECT_TRUE(closed_by_peer(silent_tcp, 15s));
    EXPECT_TRUE(closed_by_peer(silent_ws, 15s));
    EXPECT_TRUE(station.wait_for_out("[TCP] closed 127.0.0.4: 1 connection (no complete line for 2 s)\n"))
        << station.out();
    EXPECT_TRUE(station.wait_for_out("[WS] closed 127.0.0.5: 1 connection (no complete line for 2 s)\n"))
        << station.out();
    const std::size_t before = rows_of(station.live_file("KEPT"));
    EXPECT_TRUE(wait_until([&] { return rows_of(station.live_file("KEPT")) >= before + 3; })) << station.out();
    EXPECT_FALSE(streaming.failed);
    EXPECT_EQ(station.out().find("client disconnected " + streaming.label + "\n"), std::string::npos);
    ::close(silent_tcp);
    ::close(silent_ws);
}

// NH3_MAX_BOARDS=50 with 5 boards already there and 60 new ids: 45 new boards are written, the
// other 15 readings are counted in the log, and the boards that have a file are never refused.
TEST(Crowds, ReadingsOfNewBoardsBeyondTheBoundAreNotWritten) {
    Station station(Ports::pick(), {{"NH3_MAX_BOARDS", "50"}}, true, [](const fs::path& dir) {
        fs::create_directories(dir / "data");
        for (int i = 0; i < 5; ++i) {
            write_file(dir / "data" / ("live_OLD" + std::to_string(i) + ".csv"),
                       "t_pc,ts_ms,freq_hz,r2_ohm,t_c,rh_pct,p_hpa,vbat,soc,deviceId,src\n");
        }
    });
    ASSERT_TRUE(station.wait_ready()) << station.err();
    std::string lines;
    for (int i = 0; i < 60; ++i) lines += reading("NEW" + std::to_string(i), i);
    for (int i = 0; i < 5; ++i) lines += reading("OLD" + std::to_string(i), 100 + i);
    lines += reading("NEW0", 200);
    int fd = connect_tcp(station.ports().tcp);
    send_all(fd, lines);
    ASSERT_TRUE(wait_until([&] { return rows_of(station.live_file("NEW0")) == 2; })) << station.out();
    close_fd(fd);

    for (int i = 0; i < 60; ++i) {
        EXPECT_EQ(fs::exists(station.live_file("NEW" + std::to_string(i))), i < 45) << i;
    }
    for (int i = 0; i < 5; ++i) EXPECT_EQ(rows_of(station.live_file("OLD" + std::to_string(i))), 1u) << i;
    station.stop();
    const std::string out = station.out();
    Counted refused = counted(out, "[APP] ");
    EXPECT_EQ(refused.total, 15) << out;
    EXPECT_NE(out.find("[APP] 1 reading of a new board refused (NH3_MAX_BOARDS=50 boards reached)\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("NEW45"), std::string::npos) << "a refused reading prints no write line";
}
