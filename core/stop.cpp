#include "core/stop.hpp"

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "core/log.hpp"

namespace nh3::core {

namespace {

std::mutex STOP_HOOKS_LOCK;
std::vector<std::function<void()>> STOP_HOOKS[3];
std::atomic<bool> STOPPING{false};

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

void run_stage(StopStage stage) {
    std::vector<std::function<void()>> actions;
    {
        std::lock_guard lock(STOP_HOOKS_LOCK);
        actions = STOP_HOOKS[static_cast<int>(stage)];
    }
    for (auto& action : actions) {
        try {
            action();
        } catch (...) {
            // One part that cannot stop cleanly must not keep the others from it.
        }
    }
}

}  // namespace

void at_stop(StopStage stage, std::function<void()> action) {
    std::lock_guard lock(STOP_HOOKS_LOCK);
    STOP_HOOKS[static_cast<int>(stage)].push_back(std::move(action));
}

void install_stop_signals() {
    sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        int sig = 0;
        while (sigwait(&set, &sig) != 0) {}
        stop_station(0);
    }).detach();
}

bool stopping() { return STOPPING.load(); }

void stop_station(int status) {
    if (STOPPING.exchange(true)) {
        // Another thread is stopping the station; it ends the process.
        while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    run_stage(StopStage::close_listeners);
    run_stage(StopStage::finish_writes);
    log_line("APP", "arr\u00eat");
    run_stage(StopStage::flush_output);
    // Threads still blocked on a lock or a socket end with the process; nothing is half written.
    std::_Exit(status);
}

}  // namespace nh3::core
