// What running the station as a service needs: its command line, a clean stop on SIGTERM and
// SIGINT, and a data folder given by NH3_DATA_DIR.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/programs.hpp"
#include "tests/support/process.hpp"
#include "tests/support/station.hpp"

using namespace nh3;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;
using namespace nh3::testsupport;

// Each case runs a program once and looks for all its texts in one stream, while the other stream
// must stay empty. Accepted options answer on stdout with status 0; refused ones answer on stderr
// with status 2.
TEST(CommandLine, HelpVersionAndAnyOtherArgument) {
    struct Case {
        std::string program;
        std::vector<std::string> args;
        int status;
        bool on_stdout;
        std::vector<std::string> texts;
    };
    // The line break in "default 80\n" matters: without it the text would also match inside
    // "default 8065". A refused argument is looked for in the error as well as the usage.
    const std::vector<Case> cases = {
        {NH3_STATION_BIN,
         {"--help"},
         0,
         true,
         {"Usage: nh3-station", "DASH_PORT", "default 8065", "WS_PORT", "default 80\n", "TCP_PORT", "default 7000",
          "DISC_PORT", "default 50000", "NH3_DATA_DIR", "data/ beside the program"}},
        {NH3_STATION_BIN, {"--version"}, 0, true, {"nh3-station 0."}},
        {NH3_STATION_BIN, {"--port=80"}, 2, false, {"--port=80", "Usage: nh3-station"}},
        {NH3_STATION_BIN, {"--help", "x"}, 2, false, {"Usage: nh3-station"}},
        {NH3_SIM_BIN,
         {"--help"},
         0,
         true,
         {"Usage: nh3-sim", "--boards", "--rate", "--duration", "--seed", "--station", "--ws", "--event", "--resend",
          "--restart-clock", "--drop", "--bad-lines"}},
        {NH3_SIM_BIN, {"--version"}, 0, true, {"nh3-sim 0."}},
        {NH3_SIM_BIN, {"--boards", "many"}, 2, false, {"--boards", "Usage: nh3-sim"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {c.program};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // The trace reads the first argument, so a case needs at least one.
        SCOPED_TRACE(fs::path(c.program).filename().string() + " " + c.args[0]);
        ProgramRun run = run_program(argv, 10s);
        EXPECT_EQ(run.status, c.status);
        const std::string& shown = c.on_stdout ? run.out : run.err;
        const std::string& other = c.on_stdout ? run.err : run.out;
        for (const auto& text : c.texts) EXPECT_NE(shown.find(text), std::string::npos) << text << "\n" << shown;
        EXPECT_TRUE(other.empty()) << other;
    }
}

TEST(CommandLine, AnArgumentEndsTheStationBeforeItTouchesAnything) {
    // The program, copied alone, given an argument: no data folder appears beside it.
    TempDir dir;
    // The default data folder sits beside the program, so a copy in an empty folder makes any
    // folder it creates visible.
    fs::copy_file(NH3_STATION_BIN, dir.path() / "nh3-station");
    ProgramRun run = run_program({(dir.path() / "nh3-station").string(), "start"}, 10s);
    EXPECT_EQ(run.status, 2);
    EXPECT_FALSE(fs::exists(dir.path() / "data"));
}

// One board sending readings as fast as the station takes them, until told to stop or the
// connection ends.
struct BusyBoard {
    std::atomic<bool> stop{false};
    std::thread thread;
    explicit BusyBoard(int port) {
        // The thread keeps a pointer to this object, which must stay in place until the destructor
        // has joined it.
        thread = std::thread([this, port] {
            int fd = connect_tcp(port);
            try {
                // The counter gives each reading its own device time, and its limit ends the loop
                // even if nobody sets the flag.
                for (long long ts = 0; ts < 5'000'000 && !stop.load(); ++ts) {
                    send_all(fd, "{\"deviceId\":\"BUSY\",\"ts_ms\":" + std::to_string(ts) +
                                     ",\"freq_hz\":10000.5,\"r2_ohm\":20000.25,\"t_c\":21.5,\"rh_pct\":45.1,"
                                     "\"p_hpa\":1013.2,\"vbat\":4.01,\"soc\":90}\n");
                }
            } catch (const std::exception&) {
                // the station went away
            }
            close_fd(fd);
        });
    }
    // The flag is set before the join, which would otherwise wait for the remaining sends. A board
    // declared after its station is destroyed first, also when an ASSERT leaves the test early.
    ~BusyBoard() {
        stop.store(true);
        thread.join();
    }
};

TEST(CleanStop, SignalWhileReadingsArriveEndsWithAWholeFile) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
        Station station;
        ASSERT_TRUE(station.wait_ready()) << station.err();
        BusyBoard board(station.ports().tcp);
        // Waiting for 20000 bytes puts the signal in the middle of writing. It also leaves more
        // than the 100 rows counted below, as long as a row stays under about 200 bytes.
        ASSERT_TRUE(wait_until([&] { return read_file(station.live_file("BUSY")).size() > 20000; }));
        ::kill(station.pid(), sig);
        auto status = station.wait_exit(2s);
        ASSERT_TRUE(status.has_value()) << "still running 2 s after the signal";
        EXPECT_EQ(*status, 0);
        std::string out = station.out();
        // The line breaks on both sides make this match a whole output line, not part of a longer
        // one.
        EXPECT_NE(out.find("\n[APP] arr\u00eat\n"), std::string::npos)
            << out.substr(out.size() > 500 ? out.size() - 500 : 0);
        EXPECT_TRUE(station.err().empty()) << station.err();

        // Read only after the exit, when the station can no longer add to the file.
        std::string text = read_file(station.live_file("BUSY"));
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n') << "no half row at the end";
        std::size_t rows = 0;
        // Walks from one line break to the next: for "ab\ncd\n", `pos` is 0, then 3, then 6, where
        // no break is found and the loop ends. Ten commas mean eleven columns, and a header line
        // is counted like the others.
        for (std::size_t pos = 0, end; (end = text.find('\n', pos)) != std::string::npos; pos = end + 1) {
            std::string line = text.substr(pos, end - pos);
            ASSERT_EQ(std::count(line.begin(), line.end(), ','), 10) << line;
            ++rows;
        }
        EXPECT_GT(rows, 100u);
    }
}

TEST(DataDir, TheVariableNamesTheDataFolderAndItIsCreated) {
    TempDir elsewhere;
    // Several levels that do not exist yet, so the station has to create the parents too.
    fs::path chosen = elsewhere.path() / "var" / "lib" / "nh3";
    Station station(Ports::pick(), {{"NH3_DATA_DIR", chosen.string()}});
    ASSERT_TRUE(station.wait_ready()) << station.err();
    EXPECT_TRUE(fs::is_directory(chosen));
    EXPECT_TRUE(station.wait_for_out("[APP] DATA_DIR=")) << station.out();
    // `canonical` needs an existing path, hence the folder check first. It resolves symbolic
    // links, so the printed path must be the resolved one.
    EXPECT_NE(station.out().find("[APP] DATA_DIR=" + fs::canonical(chosen).string() + "\n"), std::string::npos)
        << station.out();
    int fd = connect_tcp(station.ports().tcp);
    send_all(fd, "{\"deviceId\":\"DD\",\"ts_ms\":1}\n");
    close_fd(fd);
    // Once the live file is in the chosen folder, the station has stored a reading, which gives
    // the absence check below its meaning.
    EXPECT_TRUE(wait_until([&] { return fs::exists(chosen / "live_DD.csv"); }));
    EXPECT_FALSE(fs::exists(station.dir() / "data")) << "nothing beside the program";
}

TEST(DataDir, ARelativeOrEmptyValueEndsTheStart) {
    // The empty value is a variable that is set but empty, which must be refused and not treated
    // as unset.
    for (const char* value : {"data2", "", "./x"}) {
        SCOPED_TRACE(std::string("NH3_DATA_DIR='") + value + "'");
        Station station(Ports::pick(), {{"NH3_DATA_DIR", value}});
        // No wait for readiness here: the station has to end by itself, with no signal sent.
        auto status = station.wait_exit(5s);
        ASSERT_TRUE(status.has_value());
        EXPECT_NE(*status, 0);
        EXPECT_NE(station.err().find("NH3_DATA_DIR"), std::string::npos) << station.err();
        EXPECT_FALSE(fs::exists(station.dir() / "data"));
        EXPECT_FALSE(fs::exists(station.dir() / "data2"));
        EXPECT_EQ(station.out().find("[BROKER]"), std::string::npos);
    }
}

}  // namespace
