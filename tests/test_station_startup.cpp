// The real program started from a folder of its own: settings, folders, start lines, failures.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/station.hpp"

using namespace nh3;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;
using namespace nh3::testsupport;

// Holds a TCP port on 0.0.0.0 so the station cannot bind it.
struct TakenPort {
    // The socket is held from construction to destruction, so the port stays taken for as long as
    // the object is in scope.
    int fd = -1;
    explicit TakenPort(int port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        // A constructor cannot use gtest's ASSERT macros, which return from the function. If the
        // bind fails here, the test is marked as failed but its body still runs.
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd, 1), 0);
    }
    ~TakenPort() { ::close(fd); }
};

TEST(Startup, RunsAloneFromAnyFolderAndPrintsItsStartLines) {
    Station station;
    ASSERT_TRUE(station.wait_ready()) << station.out() << station.err();
    // The printed paths are compared as text, so symbolic links in the folder's path are resolved
    // first.
    fs::path root = fs::canonical(station.dir());
    EXPECT_TRUE(fs::is_directory(root / "data"));
    // The dashboard takes connections while the start lines may still wait in the log's queue.
    ASSERT_TRUE(station.wait_for_out("[APP] DATA_DIR=")) << station.out();
    std::string out = station.out();
    EXPECT_NE(out.find("[BROKER] Threads r\u00e9seau lanc\u00e9s (UDP/TCP/WS).\n"), std::string::npos);
    EXPECT_NE(out.find("[APP] APP_ROOT=" + root.string() + "\n"), std::string::npos);
    EXPECT_NE(out.find("[APP] DATA_DIR=" + (root / "data").string() + "\n"), std::string::npos);
    // Both lines are known to be present by now, so this compares real positions: the root line
    // must come before the data line.
    EXPECT_LT(out.find("[APP] APP_ROOT="), out.find("[APP] DATA_DIR="));
    EXPECT_NE(out.find("[TCP] listening on 0.0.0.0:" + std::to_string(station.ports().tcp) + "\n"), std::string::npos);
    EXPECT_NE(out.find("[UDP] listening on 0.0.0.0:" + std::to_string(station.ports().disc) + "\n"), std::string::npos);
    EXPECT_TRUE(station.err().empty()) << station.err();
}

TEST(Startup, ExistingDataFolderKeepsItsFiles) {
    Ports ports = Ports::pick();
    Station first(ports);
    ASSERT_TRUE(first.wait_ready());
    write_file(first.data_dir() / "live_X.csv", "t_pc\nkeep me\n");
    // Both stations run at the same time on ports of their own. The file is read back only once
    // the second one is ready, after its start has dealt with its data folder.
    Station second(Ports::pick());  // its own folder: the first one's file is its concern only
    ASSERT_TRUE(second.wait_ready());
    EXPECT_EQ(read_file(first.data_dir() / "live_X.csv"), "t_pc\nkeep me\n");
}

TEST(Startup, SettingThatIsNotValidEndsTheStartAfterTheDataFolder) {
    struct Case {
        const char* variable;
        const char* value;
    } cases[] = {
        {"DASH_PORT", "abc"},       {"DASH_PORT", ""},           {"DASH_PORT", "80 80"},
        {"DASH_PORT", "1.5"},       {"DISC_PORT", "x"},          {"NH3_LOG_READINGS", "2"},
        {"NH3_LOG_READINGS", "-1"}, {"NH3_LOG_READINGS", "yes"}, {"NH3_LOG_READINGS", ""},
    };
    // A new station is started for each case, with one bad variable, so a failure can come only
    // from the setting that the trace names.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.variable) + "='" + c.value + "'");
        Station station(Ports::pick(), {{c.variable, c.value}});
        auto status = station.wait_exit(5s);
        ASSERT_TRUE(status.has_value()) << "must end the start";
        EXPECT_NE(*status, 0);
        // The message must name the variable, so that a user can tell which setting stopped the
        // start.
        EXPECT_NE(station.err().find(c.variable), std::string::npos) << station.err();
        // These two checks fix the order of the start: the data folder is made before the settings
        // are refused, and the refusal comes before the broker's first line.
        EXPECT_TRUE(fs::is_directory(station.data_dir()));
        EXPECT_EQ(station.out().find("[BROKER]"), std::string::npos) << "no listener may start";
    }
}

TEST(Startup, ReadingsLogSettingOfOneLogsEachReading) {
    Station station(Ports::pick(), {{"NH3_LOG_READINGS", "1"}});
    ASSERT_TRUE(station.wait_ready()) << station.err();
    int board = connect_tcp(station.ports().tcp);
    send_all(board, "{\"deviceId\":\"LOUD\",\"ts_ms\":7}\n");
    // The reading ends in a line feed, so it is complete and must be written even though the board
    // has already gone.
    close_fd(board);
    EXPECT_TRUE(station.wait_for_out("[NET  WRITE] live_LOUD.csv OK -> LOUD ts=7\n")) << station.out();
}

TEST(Startup, BlanksAndSignAroundTheDashboardPort) {
    Ports ports = Ports::pick();
    // With dashboard port 8050 the value would be two blanks, then "+8050", then one blank.
    Station station(ports, {{"DASH_PORT", "  +" + std::to_string(ports.dash) + " "}});
    EXPECT_TRUE(station.wait_ready()) << station.err();
}

TEST(Startup, TakenDashboardPortEndsTheProcess) {
    Ports ports = Ports::pick();
    // The port must be taken before the station starts. As the earlier local, this object is also
    // destroyed after the station, so the port is not released while the station still exists.
    TakenPort taken(ports.dash);
    Station station(ports);
    auto status = station.wait_exit(5s);
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
    EXPECT_FALSE(station.err().empty());
}

TEST(Startup, TakenTcpPortEndsOnlyItsListener) {
    Ports ports = Ports::pick();
    TakenPort taken(ports.tcp);
    Station station(ports);
    ASSERT_TRUE(station.wait_for_out("[UDP] listening on")) << station.out();
    ASSERT_TRUE(station.wait_for_err("[TCP]")) << station.err();
    // Looked at only after the TCP error has arrived, when the attempt to bind is known to be
    // over.
    EXPECT_EQ(station.out().find("[TCP] listening"), std::string::npos);
    // Discovery still announces the TCP port, and the dashboard serves (it binds its port after
    // the listeners have started, so it is waited for).
    EXPECT_EQ(udp_exchange(ports.disc, "HELLO_NH3:board"), "OK_NH3:" + std::to_string(ports.tcp));
    EXPECT_TRUE(station.wait_dashboard()) << station.err();
    // An empty result means that the process was still running when the 200 ms were up.
    EXPECT_FALSE(station.wait_exit(200ms).has_value());
}

TEST(Startup, OpensTheBrowserOnceAfterASecond) {
    TempDir bin;
    fs::path opener = bin.path() / "xdg-open";
    fs::path record = bin.path() / "opened.txt";
    write_file(opener, "#!/bin/sh\necho \"$@\" >> '" + record.string() + "'\n");
    fs::permissions(opener, fs::perms::owner_all);
    Ports ports = Ports::pick();
    // The test's folder comes first in PATH, so its xdg-open is found before one the system may
    // have.
    Station station(ports, {{"PATH", bin.path().string() + ":/usr/bin:/bin"}});
    ASSERT_TRUE(station.wait_ready());
    ASSERT_TRUE(wait_until([&] { return fs::exists(record); }, 5s));
    // The shell creates the record file before echo fills it, so its existence alone does not mean
    // the line is there. The pause also leaves time for an unwanted second call to show.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(read_file(record), "http://127.0.0.1:" + std::to_string(ports.dash) + "/\n");
}

TEST(Startup, NoBrowserIsNoError) {
    Station station;  // PATH holds no opener
    ASSERT_TRUE(station.wait_ready());
    // The opener is tried about a second after the start, so the checks wait until that moment has
    // passed.
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(station.err().empty()) << station.err();
    EXPECT_FALSE(station.wait_exit(50ms).has_value());
}

}  // namespace
