#include "app/network_threads.hpp"

#include <chrono>
#include <thread>

#include "core/connection_caps.hpp"
#include "core/counted_log.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"
#include "core/stop.hpp"
#include "intake/discovery.hpp"
#include "intake/live_files.hpp"
#include "intake/reading_tally.hpp"
#include "intake/tcp_server.hpp"
#include "intake/ws_server.hpp"

namespace nh3::app {

namespace {

// Once a second: board connections silent for too long are closed, and the counted lines whose
// period ended are written.
[[noreturn]] void housekeeping_thread() {
    const std::chrono::seconds longest(core::settings().BOARD_IDLE_S);
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        core::close_silent_connections(core::BOARD_CONNECTIONS, longest);
        core::flush_counted_events();
    }
}

}  // namespace

void start_network_threads() {
    // At the stop, a live-file row being written is finished, and no other starts.
    core::at_stop(core::StopStage::finish_writes, [] { intake::hold_live_file_writes(); });
    std::thread(intake::udp_discovery_thread).detach();
    std::thread(intake::tcp_server_thread).detach();
    std::thread(intake::ws_server_thread).detach();
    std::thread(housekeeping_thread).detach();
    if (!core::settings().LOG_READINGS) intake::start_reading_tally();
    core::log_line("BROKER", "Threads r\u00e9seau lanc\u00e9s (UDP/TCP/WS).");
}

}  // namespace nh3::app
