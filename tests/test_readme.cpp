// The README as an operator follows it: what it names exists after a build, and its simulator
// command and shell examples work against a station on free ports.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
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

// NH3_SOURCE_DIR comes from the build as a macro, so the tests do not depend on the folder they
// are started from.
const fs::path SOURCE = NH3_SOURCE_DIR;

std::string readme() { return read_file(SOURCE / "README.md"); }

// Replaces every `from` in `text` by `to`.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text. This lets `to` contain `from`, as it does in
    // quoted(), without replacing forever. `from` must not be empty, since an empty text is found
    // at every position.
    for (std::size_t p = text.find(from); p != std::string::npos; p = text.find(from, p + to.size()))
        text.replace(p, from.size(), to);
    return text;
}

// Makes one shell word of any text. A single quote cannot be escaped inside single quotes, so it
// closes them, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
std::string quoted(const std::string& word) { return "'" + replace_all(word, "'", "'\\''") + "'"; }

TEST(Readme, EveryProgramAndScriptItNamesExists) {
    std::string text = readme();
    std::set<std::string> named;
    // A name counts only at the start of the text or after a space, backtick, parenthesis or
    // similar opening, so "tests/script/x" gives nothing. A second slash ends the match:
    // "packaging/a/b" gives "packaging/a".
    std::regex path(R"((^|[\s`(])((?:script|dist|packaging)/[A-Za-z0-9_.*-]+))");
    for (std::sregex_iterator it(text.begin(), text.end(), path), end; it != end; ++it) named.insert((*it)[2]);
    // These names must be found, so the loop below cannot pass merely because the pattern matched
    // nothing.
    for (const char* must : {"script/server", "script/test", "script/package", "dist/nh3-sim", "dist/nh3-station"})
        EXPECT_TRUE(named.count(must)) << must << " is not in the README";
    for (const std::string& name : named) {
        if (name.find('*') != std::string::npos) continue;  // a pattern, such as the package's file name
        EXPECT_TRUE(fs::exists(SOURCE / name)) << name;
        // Files under packaging/ need only exist; the other two folders hold things the reader is
        // told to run.
        if (name.starts_with("script/") || name.starts_with("dist/")) {
            EXPECT_NE(fs::status(SOURCE / name).permissions() & fs::perms::owner_exec, fs::perms::none) << name;
        }
    }
}

TEST(Readme, QuickStartSimulatorCommandFillsTheLiveFiles) {
    std::string text = readme();
    std::smatch m;
    // Takes the options from --boards up to the closing backtick, so the README has to keep the
    // command on this form, with --boards first.
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(`dist/nh3-sim (--boards[^`]*)`)"))) << "no simulator command";
    std::vector<std::string> argv = {(SOURCE / "dist/nh3-sim").string()};
    std::istringstream words(m[1].str());
    // Splits at white space only; quotes in the README command would be passed on as they are.
    for (std::string w; words >> w;) argv.push_back(w);
    Station station;
    ASSERT_TRUE(station.wait_ready()) << station.err();
    // The same command, pointed at this station's discovery port and shortened.
    for (const std::string& extra :
         {std::string("--disc-port"), std::to_string(station.ports().disc), std::string("--duration"), std::string("2"),
          std::string("--rate"), std::string("2")})
        argv.push_back(extra);
    ProgramRun sim = run_program(argv, 30s);
    ASSERT_EQ(sim.status, 0) << sim.out << sim.err;
    for (const char* id : {"SIM_01", "SIM_02", "SIM_03", "SIM_04"}) {
        SCOPED_TRACE(id);
        // Two readings a second for two seconds give 4. The options added last must win over the
        // same ones in the README command for this to hold, and the command must ask for at least
        // four boards.
        EXPECT_NE(sim.out.find(std::string("[SIM] ") + id + ": 4 readings sent"), std::string::npos) << sim.out;
        EXPECT_TRUE(wait_until([&] {
            std::string live = read_file(station.live_file(id));
            return std::count(live.begin(), live.end(), '\n') == 5;  // header and 4 rows
        }));
    }
}

// The shell lines of the README's examples section, continuation lines joined.
std::vector<std::string> example_commands() {
    std::string text = readme();
    std::size_t start = text.find("## Examples");
    // The section ends at the next heading of the same level; "###" headings stay inside it. For
    // the last section `end` is npos and substr takes the rest. Without the heading, substr throws
    // and the test fails.
    std::size_t end = text.find("\n## ", start + 1);
    std::string section = text.substr(start, end - start);
    std::vector<std::string> commands;
    // [\s\S] is used because a dot does not match a newline, and the lazy *? stops at the first
    // closing fence, so two blocks are not taken as one.
    std::regex block("```sh\n([\\s\\S]*?)```");
    for (std::sregex_iterator it(section.begin(), section.end(), block), stop; it != stop; ++it) {
        std::istringstream lines((*it)[1].str());
        std::string command;
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && line.back() == '\\') {
                // Only the backslash is dropped and the next line is joined directly, as the shell
                // does, so any space before the backslash is kept.
                command += line.substr(0, line.size() - 1);
                continue;
            }
            command += line;
            // Each line that does not continue becomes a command, blank and comment lines too, and
            // counts towards the number the test expects.
            commands.push_back(command);
            command.clear();
        }
    }
    return commands;
}

TEST(Readme, ExamplesWorkWithDebianTools) {
    Station station;
    ASSERT_TRUE(station.wait_ready()) << station.err();
    const Ports& p = station.ports();
    std::vector<std::string> commands = example_commands();
    // The checks below pick outputs by position, so adding or reordering examples in the README
    // means changing them as well.
    ASSERT_EQ(commands.size(), 4u);
    std::vector<std::string> outputs;
    for (std::string command : commands) {
        // The station's ports in place of the defaults; the simulator run kept short.
        command = replace_all(command, "127.0.0.1 50000", "127.0.0.1 " + std::to_string(p.disc));
        command = replace_all(command, "127.0.0.1 7000", "127.0.0.1 " + std::to_string(p.tcp));
        command = replace_all(command, "127.0.0.1:80/", "127.0.0.1:" + std::to_string(p.ws) + "/");
        // The simulator example names no discovery port of its own, so the station's is added
        // along with the WebSocket port.
        command =
            replace_all(command, "--ws 80", "--ws " + std::to_string(p.ws) + " --disc-port " + std::to_string(p.disc));
        command = replace_all(command, "--duration 10", "--duration 1");
        SCOPED_TRACE(command);
        // Debian's own programs first, as on a fresh machine.
        ProgramRun run = run_program({"/bin/sh", "-c", "cd " + quoted(SOURCE.string()) + " && " + command}, 30s,
                                     {{"PATH", "/usr/bin:/bin"}});
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        // Stored even when the command failed, which keeps the positions in outputs in step with
        // the commands.
        outputs.push_back(run.out);
    }
    // Only the first word of the reply is compared: with TCP port 41234 it must be "OK_NH3:41234".
    EXPECT_EQ(outputs[0].substr(0, outputs[0].find_first_of(" \n")), "OK_NH3:" + std::to_string(p.tcp));
    EXPECT_TRUE(wait_until([&] { return fs::exists(station.live_file("ESP32_A")); }));
    EXPECT_TRUE(wait_until([&] { return fs::exists(station.live_file("ESP32_B")); }));
    // The text starts at the comma after the PC time, which the test cannot know beforehand.
    EXPECT_NE(
        read_file(station.live_file("ESP32_A")).find(",123456,10523.4,12345.6,21.5,45.2,1013.2,3.91,87,ESP32_A,ws\n"),
        std::string::npos);
    // Values the example does not send stay as empty fields, so the columns keep their places.
    EXPECT_NE(read_file(station.live_file("ESP32_B")).find(",123457,,,21.6,,,,,ESP32_B,ws\n"), std::string::npos);
    EXPECT_NE(outputs[3].find("over WebSocket"), std::string::npos) << outputs[3];
    EXPECT_TRUE(fs::exists(station.live_file("SIM_02")));
}

}  // namespace
