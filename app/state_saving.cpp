/*
 * Runs one background thread that saves the live states at a fixed period, and registers a last
 * save for the stop. The Saver's lock guards its flags and the thread handle; the condition
 * variable cuts the wait short when stopping.
 */
#include "app/state_saving.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "access/live_tail.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"
#include "core/stop.hpp"

namespace nh3::app {

namespace {

struct Saver {
    std::mutex lock;
    std::condition_variable wake;
    bool stop = false;
    bool running = false;
    std::thread thread;
};

// Lives until exit: the stop may save while the process ends.
Saver& saver() {
    static auto* s = new Saver;
    return *s;
}

void run(std::chrono::seconds every) {
    Saver& S = saver();
    std::unique_lock lock(S.lock);
    while (!S.stop) {
        if (S.wake.wait_for(lock, every, [&] { return S.stop; })) break;
        // Saving without the lock lets stop_state_saving set the flag meanwhile; the loop sees it
        // once the save is done.
        lock.unlock();
        access::save_live_states(false);
        lock.lock();
    }
}

}  // namespace

void start_state_saving() {
    Saver& S = saver();
    std::lock_guard lock(S.lock);
    if (S.running) return;
    S.stop = false;
    S.running = true;
    S.thread = std::thread(run, std::chrono::seconds(core::settings().STATE_SAVE_S));
    // Starting again after a stop must not register the last save twice.
    static bool hooked = false;
    if (!hooked) {
        hooked = true;
        core::at_stop(core::StopStage::finish_writes, [] {
            // The periodic save has ended before the last one begins.
            stop_state_saving();
            std::size_t failed = access::save_live_states(true);
            if (failed > 0) core::log_line("STATE", std::to_string(failed) + " \u00e9tat(s) non sauvegard\u00e9(s)");
        });
    }
}

void stop_state_saving() {
    Saver& S = saver();
    std::thread thread;
    {
        std::lock_guard lock(S.lock);
        if (!S.running) return;
        S.stop = true;
        S.running = false;
        // The handle is moved out so that the join happens without the lock, which the thread
        // needs to leave its wait.
        thread = std::move(S.thread);
    }
    S.wake.notify_all();
    if (thread.joinable()) thread.join();
}

}  // namespace nh3::app
