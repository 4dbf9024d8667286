#pragma once
// The handlers of recording: the button "Démarrer / Arrêter" (toggle_record) and the tick's
// recording step (write_records). They read the page's values and leave the files to
// recording/. Each throws BadInput for an input of the wrong kind, before any file is touched.
#include <nlohmann/json.hpp>

namespace nh3::dashboard {

// {"rec_on.data", "rec-state.children"} for the inputs rec_on.data and rec-dir.value.
// Throws recording::UnknownUser for a "~name" that names no user.
nlohmann::json toggle_record_handler(const nlohmann::json& inputs);

// {"rec_last_ts.data"} for the inputs devs.value, rec_on.data, rec_last_ts.data, rec-dir.value
// and clear_after_ts.data. Throws recording::UnknownUser as toggle_record_handler does.
nlohmann::json write_records_handler(const nlohmann::json& inputs);

void register_recording_handlers();

}  // namespace nh3::dashboard
