#include "intake/reading_tally.hpp"

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "core/log.hpp"
#include "core/settings.hpp"
#include "core/stop.hpp"

namespace nh3::intake {

namespace {

std::mutex TALLY_LOCK;
// (listener tag, device id) -> readings since the last print; ordered, so lines come sorted.
std::map<std::pair<std::string, std::string>, long long, std::less<>> TALLY;
std::chrono::steady_clock::time_point PERIOD_START = std::chrono::steady_clock::now();

// One line per listener and board counted since the period began; a new period begins.
void print_since_period_start() {
    std::map<std::pair<std::string, std::string>, long long, std::less<>> counted;
    std::chrono::steady_clock::duration elapsed;
    {
        std::lock_guard lock(TALLY_LOCK);
        const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
        elapsed = now - PERIOD_START;
        PERIOD_START = now;
        counted.swap(TALLY);
    }
    // Rounded to the nearest second: a period of the timer reads "60 s".
    const long long seconds = std::chrono::round<std::chrono::seconds>(elapsed).count();
    for (const auto& [key, count] : counted) {
        core::log_line(key.first,
                       key.second + ": " + std::to_string(count) + " lectures en " + std::to_string(seconds) + " s");
    }
}

}  // namespace

void tally_reading(std::string_view tag, std::string_view device) {
    if (core::settings().LOG_READINGS) return;
    std::lock_guard lock(TALLY_LOCK);
    auto key = std::make_pair(std::string(tag), std::string(device));
    ++TALLY[std::move(key)];
}

void start_reading_tally() {
    {
        std::lock_guard lock(TALLY_LOCK);
        PERIOD_START = std::chrono::steady_clock::now();
    }
    // After the live files are held: the last part of a period counts every reading written.
    core::at_stop(core::StopStage::finish_writes, [] { print_since_period_start(); });
    std::thread([] {
        std::chrono::steady_clock::time_point next = std::chrono::steady_clock::now() + TALLY_PERIOD;
        for (;;) {
            std::this_thread::sleep_until(next);
            next += TALLY_PERIOD;
            print_since_period_start();
        }
    }).detach();
}

}  // namespace nh3::intake
