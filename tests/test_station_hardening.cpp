// The real program under faults and load: a full disk, a console that stops reading, a crowd of
// idle sockets, a web page's WebSocket, hosts of the network without and with the access token,
// and recording at 10 readings a second. Each test runs its own station on loopback (or inside
// network namespaces it makes itself); every loop is bounded.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/http_client.hpp"
#include "tests/support/station.hpp"

using namespace nh3;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace nh3::testsupport;

std::string reading(const std::string& id, int ts) {
    return R"({"deviceId":")" + id + R"(","ts_ms":)" + std::to_string(ts) + R"(,"t_c":21.5,"soc":80})" + "\n";
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Reads what the peer sends until it closes or `timeout` passes.
std::string read_until_close(int fd, std::chrono::milliseconds timeout) {
    timeval tv{0, 100 * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char buf[4096];
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0) break;
        if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
}

}  // namespace

// ---- a full disk --------------------------------------------------------------------------------

TEST(Hardening, AFullDiskLeavesOnlyWholeRowsAndTheNextRowOnItsOwnLine) {
    Station station;
    ASSERT_TRUE(station.wait_ready()) << station.err();
    const fs::path data = station.data_dir();
    if (::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=256k") != 0) {
        GTEST_SKIP() << "cannot mount a small tmpfs on the data folder (needs root): " << std::strerror(errno);
    }
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{data};

    int board = connect_tcp(station.ports().tcp);
    send_all(board, reading("DISK", 1));
    ASSERT_TRUE(wait_until([&] { return station.out().find("OK -> DISK ts=1\n") != std::string::npos; }));

    // Fill the file system, then keep sending: rows go in until the live file's last page is
    // full, one row is cut short by the end of space, and the rest fail.
    {
        int filler = ::open((data / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(filler, 0);
        std::string block(4096, 'f');
        for (int i = 0; i < 1000 && ::write(filler, block.data(), block.size()) > 0; ++i) {}
        ::close(filler);
    }
    for (int ts = 2; ts <= 101; ++ts) send_all(board, reading("DISK", ts));
    ASSERT_TRUE(wait_until([&] { return station.out().find("-> DISK ts=101\n") != std::string::npos; }, 20s));
    EXPECT_NE(station.out().find("live_DISK.csv \u00c9CHEC -> DISK"), std::string::npos) << "the disk never filled";

    fs::remove(data / "filler");
    send_all(board, reading("DISK", 500));
    ASSERT_TRUE(wait_until([&] { return station.out().find("OK -> DISK ts=500\n") != std::string::npos; }));
    close_fd(board);

    // Every line is one whole row; the rows reported written are exactly those in the file.
    const std::regex ROW(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2},(\d+),,,21\.5,,,,80,DISK,ws)");
    std::vector<std::string> lines = lines_of(read_file(station.live_file("DISK")));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "t_pc,ts_ms,freq_hz,r2_ohm,t_c,rh_pct,p_hpa,vbat,soc,deviceId,src");
    std::set<std::string> in_file;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, ROW)) << "line " << i << ": " << lines[i];
        in_file.insert(m[1]);
    }
    std::set<std::string> reported;
    const std::regex OK_LINE(R"(\[NET  WRITE\] live_DISK\.csv OK -> DISK ts=(\d+))");
    std::string out = station.out();
    for (std::sregex_iterator it(out.begin(), out.end(), OK_LINE), end; it != end; ++it) reported.insert((*it)[1]);
    EXPECT_EQ(in_file, reported);
    EXPECT_EQ(lines.back().substr(19, 5), ",500,");
}

// ---- a console that stops reading ---------------------------------------------------------------

TEST(Hardening, AConsoleThatStopsReadingHoldsUpNoReading) {
    TempDir pipes;
    const fs::path fifo = pipes.path() / "console";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opened for reading and never read until the end: the console's pipe fills and stays full.
    int console = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(console, 0);
    Station station(Ports::pick(), {}, true, {}, Launch{{}, fifo});
    ASSERT_TRUE(wait_until(
        [&] {
            try {
                close_fd(connect_tcp(station.ports().tcp));
                return true;
            } catch (const std::exception&) {
                return false;
            }
        },
        10s));

    constexpr int READINGS = 12000;  // far more log lines than the pipe and the log's queue hold
    int board = connect_tcp(station.ports().tcp);
    std::string burst;
    for (int ts = 1; ts <= READINGS; ++ts) burst += reading("STALL", ts);
    std::thread sender([&] { send_all(board, burst); });
    // Every reading reaches its live file while nobody reads the console.
    bool all_written =
        wait_until([&] { return lines_of(read_file(station.live_file("STALL"))).size() == READINGS + 1; }, 60s);
    sender.join();
    close_fd(board);
    EXPECT_TRUE(all_written) << lines_of(read_file(station.live_file("STALL"))).size() - 1 << " of " << READINGS;

    // The console drains: lines are whole and in order, and the lost ones are counted.
    std::string console_text;
    ::fcntl(console, F_SETFL, 0);
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline &&
           console_text.find(" lignes de journal perdues\n") == std::string::npos) {
        pollfd p{console, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        char buf[65536];
        ssize_t n = ::read(console, buf, sizeof buf);
        if (n <= 0) break;
        console_text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(console);
    std::smatch lost;
    ASSERT_TRUE(std::regex_search(console_text, lost, std::regex(R"(\n\[APP\] (\d+) lignes de journal perdues\n)")))
        << console_text.size() << " bytes read from the console";
    EXPECT_GT(std::stoi(lost[1]), 0);
    int last_ts = 0;
    const std::regex WRITE_LINE(R"(\[NET  WRITE\] live_STALL\.csv OK -> STALL ts=(\d+))");
    for (const std::string& line : lines_of(console_text.substr(0, console_text.rfind('\n') + 1))) {
        ASSERT_EQ(line.front(), '[') << line;
        std::smatch m;
        if (std::regex_match(line, m, WRITE_LINE)) {
            EXPECT_GT(std::stoi(m[1]), last_ts) << line;
            last_ts = std::stoi(m[1]);
        }
    }
}

// ---- a crowd of idle sockets --------------------------------------------------------------------

TEST(Hardening, ElevenHundredIdleSocketsUnderALimitOf1024LeaveThePageAndNewBoardsServed) {
    // The test holds 1,100 sockets itself: it needs more than the station is given.
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    if (own.rlim_max < 1400) GTEST_SKIP() << "this process may open only " << own.rlim_max << " files";
    rlimit raised = own;
    raised.rlim_cur = own.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
    if (!fs::exists("/usr/bin/prlimit")) GTEST_SKIP() << "prlimit (util-linux) is missing";

    Station station(Ports::pick(), {}, true, {}, Launch{{"/usr/bin/prlimit", "--nofile=1024:1024"}, {}});
    ASSERT_TRUE(station.wait_ready()) << station.err();
    ASSERT_TRUE(station.wait_ws_ready()) << station.out() << station.err();

    // Idle clients from another loopback address: 500 on the TCP port, 300 on the WebSocket
    // port that never send their upgrade, 300 on the dashboard that never send a request.
    std::vector<int> idle;
    for (auto [port, count] : {std::pair{station.ports().tcp, 500}, std::pair{station.ports().ws, 300},
                               std::pair{station.ports().dash, 300}}) {
        for (int i = 0; i < count; ++i) {
            int fd = connect_from("127.0.0.2", port);
            if (fd >= 0) idle.push_back(fd);
        }
    }
    EXPECT_EQ(idle.size(), 1100u);

    HttpReply page = http_request(station.ports().dash, "GET", "/");
    EXPECT_EQ(page.status, 200);
    int board = connect_tcp(station.ports().tcp);
    send_all(board, reading("NEWBOARD", 1));
    EXPECT_TRUE(wait_until([&] {
        return read_file(station.live_file("NEWBOARD")).find(",1,,,21.5,,,,80,NEWBOARD,ws\n") != std::string::npos;
    }));
    close_fd(board);

    // The refusal lines go through the log's queue: wait (bounded) for them to reach the console.
    EXPECT_TRUE(station.wait_for_out("[TCP] refused 127.0.0.2: 1 connection (too many)\n")) << station.out();
    EXPECT_TRUE(station.wait_for_out("[WS] refused 127.0.0.2: 1 connection (too many)\n")) << station.out();
    for (int fd : idle) ::close(fd);
    EXPECT_EQ(http_request(station.ports().dash, "GET", "/").status, 200);
}

TEST(Hardening, TheTcpBacklogIsTheSystemsLargest) {
    Station station;
    ASSERT_TRUE(station.wait_ready()) << station.err() << station.out();
    std::string somaxconn = run("cat /proc/sys/net/core/somaxconn");
    std::string listing = run("ss -Hltn 'sport = :" + std::to_string(station.ports().tcp) + "'");
    std::istringstream in(listing);
    std::string state, recv_q, send_q;
    in >> state >> recv_q >> send_q;
    ASSERT_EQ(state, "LISTEN") << listing;
    EXPECT_EQ(send_q, somaxconn.substr(0, somaxconn.find('\n')));  // a listener's Send-Q is its backlog
}

// ---- a web page's WebSocket ----------------------------------------------------------------------

TEST(Hardening, AWebSocketUpgradeFromAWebPageIsRefused) {
    Station station;
    ASSERT_TRUE(station.wait_ready()) << station.err();
    ASSERT_TRUE(station.wait_ws_ready()) << station.out() << station.err();
    auto upgrade = [&](const std::string& origin_header) {
        int fd = connect_tcp(station.ports().ws);
        send_all(fd,
                 "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
                     origin_header + "\r\n");
        std::string answer = read_until_close(fd, 1s);
        close_fd(fd);
        return answer.substr(0, answer.find("\r\n"));
    };
    EXPECT_EQ(upgrade("Origin: http://evil.example\r\n"), "HTTP/1.1 403 Forbidden");
    EXPECT_TRUE(station.wait_for_out("[WS] refused ('127.0.0.1', "));
    EXPECT_NE(station.out().find(": origin http://evil.example\n"), std::string::npos);
    EXPECT_EQ(upgrade("Origin: null\r\n"), "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(upgrade(""), "HTTP/1.1 101 Switching Protocols");  // a board sends no Origin
    EXPECT_EQ(station.out().find("[WS] connection from"), station.out().rfind("[WS] connection from"));
}

// ---- hosts of the network ------------------------------------------------------------------------

namespace {

// Two network namespaces joined by a veth pair: the station runs in one, a client in the other.
// Removed with everything in them at the end.
struct NamespacePair {
    std::string a, b, address_a, address_b;
    bool made = false;
    NamespacePair() {
        std::string id = std::to_string(::getpid() % 100000);
        a = "nh3a" + id;
        b = "nh3b" + id;
        int octet = 1 + ::getpid() % 250;
        address_a = "10.231." + std::to_string(octet) + ".1";
        address_b = "10.231." + std::to_string(octet) + ".2";
        std::string ip = "/usr/sbin/ip";
        std::string va = "nh3va" + id, vb = "nh3vb" + id;
        std::string script = ip + " netns add " + a + " && " + ip + " netns add " + b + " && " + ip + " link add " +
                             va + " type veth peer name " + vb + " && " + ip + " link set " + va + " netns " + a +
                             " && " + ip + " link set " + vb + " netns " + b + " && " + ip + " -n " + a + " addr add " +
                             address_a + "/30 dev " + va + " && " + ip + " -n " + b + " addr add " + address_b +
                             "/30 dev " + vb + " && " + ip + " -n " + a + " link set " + va + " up && " + ip + " -n " +
                             b + " link set " + vb + " up && " + ip + " -n " + a + " link set lo up && " + ip + " -n " +
                             b + " link set lo up";
        made = std::system((script + " 2>/dev/null").c_str()) == 0;
    }
    ~NamespacePair() {
        (void)std::system(
            ("/usr/sbin/ip netns del " + a + " 2>/dev/null; /usr/sbin/ip netns del " + b + " 2>/dev/null").c_str());
    }
};

// One visit from inside a namespace: "<status> <Location> <Set-Cookie>" of each request.
constexpr const char* VISITS = R"PY(
import http.client, sys, time
host, port, token = sys.argv[1], int(sys.argv[2]), sys.argv[3]
def get(path, headers={}):
    for _ in range(50):
        try:
            c = http.client.HTTPConnection(host, port, timeout=3)
            c.request("GET", path, headers=headers)
            r = c.getresponse()
            body = r.read().decode("utf-8", "replace")
            return r.status, r.getheader("Location") or "-", r.getheader("Set-Cookie") or "-", body
        except OSError:
            time.sleep(0.1)
    return 0, "-", "-", ""
s, l, c, body = get("/")
print("plain", s, "access_token" in body)
print("wrong", get("/?token=" + "0" * 64)[0])
s, l, c, _ = get("/?token=" + token)
print("token", s, l, c)
cookie = c.split(";")[0]
print("cookie", get("/", {"Cookie": cookie})[0])
)PY";

}  // namespace

TEST(Hardening, OtherHostsNeedTheAccessTokenAndThisMachineDoesNot) {
    if (::geteuid() != 0 || !fs::exists("/usr/sbin/ip")) GTEST_SKIP() << "network namespaces need root and ip";
    NamespacePair ns;
    if (!ns.made) GTEST_SKIP() << "could not make two network namespaces with a veth pair";
    Station station(Ports::pick(), {}, true, {}, Launch{{"/usr/sbin/ip", "netns", "exec", ns.a}, {}});
    ASSERT_TRUE(station.wait_for_out("[APP] acc\u00e8s r\u00e9seau: http://", 10s)) << station.err();

    const fs::path token_file = station.data_dir() / ".access_token";
    struct stat st {};
    ASSERT_EQ(::stat(token_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string token = read_file(token_file);
    token = token.substr(0, token.find('\n'));
    ASSERT_EQ(token.size(), 64u);
    EXPECT_NE(station.out().find(":" + std::to_string(station.ports().dash) + "/?token=" + token + "\n"),
              std::string::npos);

    const std::string port = std::to_string(station.ports().dash);
    std::string from_network = run("/usr/sbin/ip netns exec " + ns.b + " python3 -c '" + VISITS + "' " + ns.address_a +
                                   " " + port + " " + token + " 2>&1");
    std::string expected_cookie = "nh3_access=" + token + "; Path=/; Max-Age=34560000; HttpOnly; SameSite=Lax";
    EXPECT_EQ(from_network, "plain 401 True\nwrong 401\ntoken 303 / " + expected_cookie + "\ncookie 200\n");

    // The station's own loopback: no token asked.
    std::string from_loopback = run("/usr/sbin/ip netns exec " + ns.a + " python3 -c '" + VISITS + "' 127.0.0.1 " +
                                    port + " " + token + " 2>&1");
    EXPECT_EQ(from_loopback.substr(0, from_loopback.find('\n')), "plain 200 False");
}

// ---- recording at 10 readings a second -----------------------------------------------------------

TEST(Hardening, RecordingAtTenReadingsASecondCopiesEveryReadingOnce) {
    Station station;
    ASSERT_TRUE(station.wait_ready()) << station.err();
    TempDir records;
    constexpr int READINGS = 60;
    int board = connect_tcp(station.ports().tcp);
    std::thread sender([&] {
        for (int ts = 1; ts <= READINGS; ++ts) {
            send_all(board, reading("TEN_HZ", ts));
            std::this_thread::sleep_for(100ms);
        }
    });
    // "Démarrer", then the page's tick: one step a second, each from the progress the last one
    // answered. The station does the copying.
    HttpReply on =
        call_handler(station.ports().dash, "toggle_record",
                     {{"rec_on.data", false}, {"rec-dir.value", records.path().string()}, {"devs.value", {"TEN_HZ"}}});
    ASSERT_EQ(on.status, 200) << on.body;
    json progress = json::object();
    auto step = [&] {
        HttpReply r = call_handler(station.ports().dash, "write_records",
                                   {{"devs.value", {"TEN_HZ"}},
                                    {"rec_on.data", true},
                                    {"rec_last_ts.data", progress},
                                    {"rec-dir.value", records.path().string()}});
        ASSERT_EQ(r.status, 200) << r.body;
        progress = r.json()["outputs"]["rec_last_ts.data"];
    };
    for (int tick = 0; tick < 8; ++tick) {
        std::this_thread::sleep_for(1s);
        step();
    }
    sender.join();
    close_fd(board);
    ASSERT_TRUE(wait_until([&] { return station.out().find("-> TEN_HZ ts=60\n") != std::string::npos; }));
    step();

    auto record_lines_now = [&] {
        std::vector<std::string> lines;
        if (!fs::is_directory(records.path() / "TEN_HZ")) return lines;
        for (const auto& e : fs::directory_iterator(records.path() / "TEN_HZ")) {
            for (const std::string& line : lines_of(read_file(e.path()))) lines.push_back(line);
        }
        return lines;
    };
    // The station copies on its own thread: wait (bounded) for the header and every reading.
    wait_until([&] { return record_lines_now().size() >= READINGS + 1; }, 10s);
    std::vector<std::string> record_lines = record_lines_now();
    std::map<int, int> copies;
    for (const std::string& line : record_lines) {
        if (line.rfind("t_pc,", 0) == 0) continue;
        copies[std::stoi(line.substr(20, line.find(',', 20) - 20))]++;
    }
    ASSERT_EQ(copies.size(), static_cast<std::size_t>(READINGS));
    for (auto [ts, n] : copies) EXPECT_EQ(n, 1) << "ts=" << ts;
}
