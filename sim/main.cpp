// nh3-sim: acts as N boards against a station, then prints what each board sent.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/command_line.hpp"
#include "core/log.hpp"
#include "sim/board_run.hpp"
#include "sim/options.hpp"

using namespace nh3;

namespace {

// Set by the signal handler and polled by every board thread.
std::atomic<bool> STOP{false};

// Does nothing but set the flag; the boards end their loops themselves, and main still prints the
// summary.
void on_signal(int) { STOP.store(true); }

}  // namespace

int main(int argc, char** argv) {
    // The views point into argv, which lives as long as the program.
    std::vector<std::string_view> args(argv + 1, argv + argc);
    sim::ParsedOptions parsed = sim::parse_options(args);
    if (std::holds_alternative<sim::ShowHelp>(parsed)) {
        std::fputs(sim::help_text().c_str(), stdout);
        return EXIT_SUCCESS;
    }
    if (std::holds_alternative<sim::ShowVersion>(parsed)) {
        std::printf("nh3-sim %s\n", core::program_version());
        return EXIT_SUCCESS;
    }
    if (auto* error = std::get_if<sim::OptionError>(&parsed)) {
        std::fprintf(stderr, "nh3-sim: %s\n\n%s", error->text.c_str(), sim::help_text().c_str());
        return 2;
    }
    sim::SimOptions options = std::get<sim::SimOptions>(parsed);
    // Drawn once, before the threads start. All boards share this seed and differ by their index.
    if (!options.seed_given) options.seed = std::random_device{}();

    // Ctrl-C ends the run early, still with its summary.
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    auto start = std::chrono::steady_clock::now();
    // Sized before the threads start and not resized after, so each thread can write its own
    // element without a lock.
    std::vector<sim::BoardTally> tallies(static_cast<std::size_t>(options.boards));
    std::vector<std::thread> boards;
    boards.reserve(tallies.size());
    for (int i = 1; i <= options.boards; ++i) {
        // `i` is captured by value because the loop changes it while threads run. The references
        // stay valid because main joins every thread before leaving.
        boards.emplace_back(
            [&, i] { tallies[static_cast<std::size_t>(i - 1)] = sim::run_board(options, i, start, STOP); });
    }
    // No tally may be read before its thread is joined.
    for (auto& b : boards) b.join();
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    long long total = 0;
    bool all_reached = true;
    core::log_line("SIM", "summary:");
    for (const auto& t : tallies) {
        core::log_line("SIM", tally_text(t));
        total += t.sent;
        // One successful connection is enough to count as reached, even if it was lost later.
        if (t.connects == 0) all_reached = false;
    }
    char took_text[32];
    std::snprintf(took_text, sizeof took_text, "%.1f", took);
    core::log_line("SIM", "total: " + std::to_string(total) + " readings sent by " + std::to_string(options.boards) +
                              (options.boards == 1 ? " board" : " boards") + " in " + took_text + " s");
    return all_reached ? EXIT_SUCCESS : EXIT_FAILURE;
}
