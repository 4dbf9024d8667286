// The Debian package, made from the build with CPack into a temporary folder: its contents, its
// control scripts, and the station and simulator run from an extracted copy. It is never
// installed on the test machine.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/programs.hpp"
#include "tests/support/process.hpp"
#include "tests/support/station.hpp"

using namespace nh3;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;
using namespace nh3::testsupport;

// The package is made and extracted once for the suite, and its results are kept in static members
// that the tests read. Tests may add folders under dir_, each under its own name, because that
// folder is shared by them all.
class Package : public ::testing::Test {
protected:
    // An ASSERT that fails here only returns from this function. When packing fails deb_ therefore
    // stays empty, which is the state SetUp checks before each test.
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        ProgramRun pack =
            run_program({"/usr/bin/cpack", "-G", "DEB", "--config", std::string(NH3_BUILD_DIR) + "/CPackConfig.cmake",
                         "-B", (dir_->path() / "out").string()},
                        300s);
        ASSERT_EQ(pack.status, 0) << pack.out << pack.err;
        for (const auto& entry : fs::directory_iterator(dir_->path() / "out")) {
            // CPack can leave its working folder beside the package, so the file is picked by its
            // extension.
            if (entry.path().extension() == ".deb") deb_ = entry.path();
        }
        ASSERT_FALSE(deb_.empty()) << pack.out;
        root_ = dir_->path() / "root";
        // With -x the files are only unpacked: no control script runs and the system's package
        // database is not touched.
        ProgramRun extract = run_program({"/usr/bin/dpkg-deb", "-x", deb_.string(), root_.string()}, 60s);
        ASSERT_EQ(extract.status, 0) << extract.err;
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        // A fatal failure in SetUp skips the test body, so no test hands dpkg-deb an empty path.
        if (deb_.empty()) GTEST_FAIL() << "no package was made";
    }

    // Asked for a single field, dpkg-deb prints its value without the name. The trailing newlines
    // are dropped so that callers can compare exactly. The status check is an EXPECT because
    // ASSERT cannot be used in a function that returns a value.
    static std::string field(const std::string& name) {
        ProgramRun run = run_program({"/usr/bin/dpkg-deb", "-f", deb_.string(), name}, 30s);
        EXPECT_EQ(run.status, 0) << run.err;
        std::string value = run.out;
        while (!value.empty() && value.back() == '\n') value.pop_back();
        return value;
    }

    // Owned by the suite: made in SetUpTestSuite, deleted and reset to null in TearDownTestSuite.
    static TempDir* dir_;
    // Empty until a package has been found.
    static fs::path deb_;
    static fs::path root_;
};

TempDir* Package::dir_ = nullptr;
fs::path Package::deb_;
fs::path Package::root_;

TEST_F(Package, HoldsBothProgramsTheUnitAndNothingUnderVar) {
    ProgramRun list = run_program({"/usr/bin/dpkg-deb", "-c", deb_.string()}, 30s);
    ASSERT_EQ(list.status, 0) << list.err;
    struct Entry {
        const char* path;
        const char* mode;
    };
    for (const Entry& e : {Entry{"./usr/bin/nh3-station", "-rwxr-xr-x"}, Entry{"./usr/bin/nh3-sim", "-rwxr-xr-x"},
                           Entry{"./usr/lib/systemd/system/nh3-station.service", "-rw-r--r--"}}) {
        // The listing has the form of tar's: mode, owner/group, size, date, time, path, as in
        // "-rwxr-xr-x root/root 1234 2025-01-01 10:00 ./usr/bin/nh3-sim". The closing newline ends
        // the path, so a longer name starting with the same text does not match.
        std::regex line(std::string("(^|\n)") + e.mode + R"( root/root +\d+ [-0-9]+ [0-9:]+ )" + e.path + "\n");
        EXPECT_TRUE(std::regex_search(list.out, line)) << e.path << "\n" << list.out;
    }
    // The data folder belongs to no package file, so removing the package never removes it.
    EXPECT_EQ(list.out.find(" ./var/"), std::string::npos) << list.out;
    EXPECT_EQ(field("Package"), "nh3-station");
    std::string depends = field("Depends");
    // The postinst script calls adduser, so the package has to depend on it.
    EXPECT_NE(depends.find("adduser"), std::string::npos) << depends;
    EXPECT_NE(depends.find("libc6"), std::string::npos) << depends;
}

TEST_F(Package, ProgramsCarryThePackageVersion) {
    std::string version = field("Version");
    ASSERT_FALSE(version.empty());
    for (const char* program : {"nh3-station", "nh3-sim"}) {
        ProgramRun run = run_program({(root_ / "usr/bin" / program).string(), "--version"}, 10s);
        EXPECT_EQ(run.status, 0);
        // The whole output is compared: for version 1.2.3 the simulator must print "nh3-sim 1.2.3"
        // and a newline, nothing more.
        EXPECT_EQ(run.out, std::string(program) + " " + version + "\n");
    }
}

TEST_F(Package, ControlScriptsMakeTheUserAndKeepTheData) {
    fs::path control = dir_->path() / "control";
    // With -e the control files are written out without being run.
    ProgramRun extract = run_program({"/usr/bin/dpkg-deb", "-e", deb_.string(), control.string()}, 30s);
    ASSERT_EQ(extract.status, 0) << extract.err;
    for (const char* script : {"postinst", "prerm", "postrm"}) {
        SCOPED_TRACE(script);
        fs::path file = control / script;
        ASSERT_TRUE(fs::exists(file));
        EXPECT_NE(fs::status(file).permissions() & fs::perms::owner_exec, fs::perms::none);
        // With -n the shell only parses the script, so a syntax error shows up while no user is
        // made on the test machine.
        ProgramRun syntax = run_program({"/bin/sh", "-n", file.string()}, 10s);
        EXPECT_EQ(syntax.status, 0) << syntax.err;
        std::string text = read_file(file);
        // This is a plain text search, so even a comment holding "rm -" in a script would fail it.
        EXPECT_EQ(text.find("rm -"), std::string::npos) << "no script removes files";
        EXPECT_EQ(text.find("deluser"), std::string::npos);
    }
    std::string postinst = read_file(control / "postinst");
    // The [^\n]* parts keep the match on one line: adduser, --system and the user name must stand
    // in that order without a line continuation between them.
    EXPECT_TRUE(std::regex_search(postinst, std::regex(R"(adduser [^\n]*--system[^\n]*nh3-station)"))) << postinst;
}

TEST_F(Package, UnitRunsTheInstalledProgramAsItsOwnUser) {
    std::string unit = read_file(root_ / "usr/lib/systemd/system/nh3-station.service");
    std::smatch m;
    // The path must fill the rest of the line, so an ExecStart with arguments would not match. The
    // match refers into unit, which has to stay unchanged while m is used.
    ASSERT_TRUE(std::regex_search(unit, m, std::regex(R"(\nExecStart=(\S+)\n)")));
    // Joining an absolute path to root_ would discard root_ and look at the test machine's own
    // files. Without its leading slash, /usr/bin/nh3-station is looked up inside the extracted
    // tree.
    EXPECT_TRUE(fs::exists(root_ / fs::path(m[1].str()).relative_path())) << m[1];
    for (const char* line :
         {"\nUser=nh3-station\n", "\nEnvironment=NH3_DATA_DIR=/var/lib/nh3-station/data\n",
          "\nEnvironment=BROWSER=true\n", "\nEnvironment=NH3_LOG_READINGS=0\n",
          "\nAmbientCapabilities=CAP_NET_BIND_SERVICE\n", "\nRestart=on-failure\n", "\nWantedBy=multi-user.target\n"}) {
        // The newlines around each text make it a whole line, so a longer value or a commented-out
        // setting does not count.
        EXPECT_NE(unit.find(line), std::string::npos) << line;
    }
}

TEST_F(Package, ExtractedStationTakesReadingsIntoItsDataDir) {
    // Nothing in this test makes this folder or its parent, so the check after startup shows that
    // they get made on the way.
    fs::path data = dir_->path() / "var-lib" / "data";
    fs::path packaged = root_ / "usr/bin/nh3-station";
    // The station is started from its folder: put the packaged program there in place of the build's.
    Station station(Ports::pick(), {{"NH3_DATA_DIR", data.string()}}, true, [&](const fs::path& folder) {
        fs::copy_file(packaged, folder / "nh3-station", fs::copy_options::overwrite_existing);
    });
    ASSERT_TRUE(station.wait_ready()) << station.err();
    EXPECT_TRUE(fs::is_directory(data));
    ProgramRun sim =
        run_program({(root_ / "usr/bin/nh3-sim").string(), "--station", "127.0.0.1", "--disc-port",
                     std::to_string(station.ports().disc), "--boards", "2", "--rate", "5", "--duration", "1"},
                    30s);
    ASSERT_EQ(sim.status, 0) << sim.out << sim.err;
    // Five readings a second for one second give 5 for each board; SIM_02 is the second of the two
    // boards asked for.
    ASSERT_NE(sim.out.find("[SIM] SIM_02: 5 readings sent"), std::string::npos) << sim.out;
    // header + 5 rows
    EXPECT_TRUE(wait_until([&] {
        std::string text = read_file(data / "live_SIM_02.csv");
        // Rows can reach the file after the simulator has ended, hence the wait. Counting newlines
        // leaves out a row that is still half written.
        return std::count(text.begin(), text.end(), '\n') == 6;
    }));
    // The variable has to replace the default place, not add to it: no data folder may appear in
    // the station's own folder.
    EXPECT_FALSE(fs::exists(station.dir() / "data"));
}

}  // namespace
