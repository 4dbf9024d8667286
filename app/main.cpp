// The station's entry: loads the settings and the page, starts the listeners, then serves the
// dashboard on this thread until the process is stopped.
#include <cstdlib>
#include <exception>
#include <string>

#include "access/calibration_store.hpp"
#include "access/exposure_state.hpp"
#include "access/follower.hpp"
#include "alarms/station_alarms.hpp"
#include "app/alarm_outputs.hpp"
#include "app/network_threads.hpp"
#include "app/state_saving.hpp"
#include "core/access_token.hpp"
#include "core/browser.hpp"
#include "core/command_line.hpp"
#include "core/connection_caps.hpp"
#include "core/counted_log.hpp"
#include "core/link_state.hpp"
#include "core/log.hpp"
#include "core/mqtt_settings.hpp"
#include "core/settings.hpp"
#include "core/stop.hpp"
#include "dashboard/bucket_text.hpp"
#include "dashboard/page.hpp"
#include "dashboard/server.hpp"
#include "forward/forwarder.hpp"
#include "recording/station_recording.hpp"

using namespace nh3;

int main(int argc, char** argv) {
    if (auto status = core::handle_command_line(argc, argv)) return *status;
    core::install_stop_signals();
    // The log's queue reaches the console before the process ends.
    core::at_stop(core::StopStage::flush_output, [] {
        core::flush_counted_events(true);
        core::flush_log();
    });
    // Every connection holds a descriptor: take all the system allows, and cap the connections
    // well below it so that files and the page can always open.
    core::set_connection_caps(core::raise_open_file_limit());
    try {
        core::resolve_folders();
    } catch (const std::exception& e) {
        core::report_error(std::string("[APP] cannot create the data folder: ") + e.what());
        return EXIT_FAILURE;
    }
    try {
        core::read_dashboard_port();
        core::read_listener_ports();
        core::read_board_limits();
        core::read_log_readings();
        core::read_mqtt_settings();
        core::read_exposure_limits();
    } catch (const std::exception& e) {
        core::report_error(std::string("[APP] start failed: ") + e.what());
        return EXIT_FAILURE;
    }
    try {
        core::settings_at_start().ACCESS_TOKEN = core::load_access_token(core::settings().DATA_DIR);
    } catch (const std::exception& e) {
        // The station still serves this machine; other hosts get no way in.
        core::report_error(std::string("[APP] no access token, the dashboard serves this machine only: ") + e.what());
    }
    core::reset_link_state();
    access::load_calibration_file();
    dashboard::build_page();
    dashboard::make_bucket_frames();

    core::arm_browser_timer();
    core::_mark_net_activity();
    // The follower and the jobs on it start before the intake, so that MQTT_FROM=now counts from
    // here. Recording resumes if it was on; a record row being written is finished at the stop.
    access::start_follower();
    access::start_exposure();
    try {
        app::start_alarm_outputs();
    } catch (const std::exception& e) {
        core::report_error(std::string("[APP] start failed: ") + e.what());
        return EXIT_FAILURE;
    }
    alarms::start_alarms();
    recording::start_station_recording();
    if (core::settings().MQTT) forward::start_forwarding(*core::settings().MQTT);
    app::start_network_threads();
    app::start_state_saving();
    core::log_line("APP", "APP_ROOT=" + core::settings().APP_ROOT.string());
    core::log_line("APP", "DATA_DIR=" + core::settings().DATA_DIR.string());
    if (!core::settings().ACCESS_TOKEN.empty()) {
        core::log_line("APP", "acc\u00e8s r\u00e9seau: http://" + core::network_host() + ":" +
                                  std::to_string(core::settings().PORT) + "/?token=" + core::settings().ACCESS_TOKEN);
    }

    try {
        dashboard::serve_dashboard(core::checked_port(core::settings().PORT));
    } catch (const std::exception& e) {
        core::report_error(std::string("[APP] dashboard cannot serve on port ") +
                           std::to_string(core::settings().PORT) + ": " + e.what());
        // The listener threads are still running: end at once, without tearing down what they use.
        core::flush_log();
        std::_Exit(EXIT_FAILURE);
    }
    // Serving ends only when the stop has closed the dashboard's listener: the stop ends the
    // process once the writes in progress are done, so wait for it here.
    core::stop_station(EXIT_SUCCESS);
}
