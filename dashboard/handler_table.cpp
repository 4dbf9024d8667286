// Every handler of the program, registered once while the page is built. A new handler lives in
// a file of its own and adds one line here.
#include "dashboard/alarm_handlers.hpp"
#include "dashboard/calibration_handlers.hpp"
#include "dashboard/download.hpp"
#include "dashboard/handlers.hpp"
#include "dashboard/recording_handlers.hpp"
#include "dashboard/render_tab.hpp"
#include "dashboard/view_controls.hpp"

namespace nh3::dashboard {

void register_all_handlers() {
    // refresh_devices_cb, build_tabs, on_clear, on_reset, refresh_broker_card
    register_control_handlers();
    register_download_handler();    // on_download
    register_recording_handlers();  // toggle_record, write_records
    register_render_tab();
    register_calibration_handlers();  // calibration_state, calibration_add, calibration_remove
    register_alarm_handlers();        // alarms_state, alarm_ack, alarm_rules, alarm_rules_save
}

}  // namespace nh3::dashboard
