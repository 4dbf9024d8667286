/*
 * Runs a program through spawn_child() and wait_child(), with its output sent to two files in a
 * temporary folder that are read back at the end.
 */
#include "tests/support/process.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <optional>

#include "tests/support/station.hpp"

namespace nh3::testsupport {

ProgramRun run_program(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                       const std::map<std::string, std::string>& env) {
    TempDir dir;
    Child child;
    child.argv = argv;
    child.env = current_environment();
    for (const auto& [k, v] : env) child.env[k] = v;
    child.out = dir.path() / "out";
    child.err = dir.path() / "err";
    pid_t pid = spawn_child(child);

    ProgramRun run;
    std::optional<int> status = wait_child(pid, timeout);
    // After the kill a blocking wait follows, so the files are read only once the program has
    // ended.
    if (!status) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        run.status = -1;
    } else {
        run.status = *status;
    }
    run.out = read_file(child.out);
    run.err = read_file(child.err);
    return run;
}

}  // namespace nh3::testsupport
