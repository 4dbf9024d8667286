#pragma once
// Recording held by the station: once "Démarrer" switched it on, the station copies every new row
// of the recorded boards into the record files, page or no page, until "Arrêter". It follows the
// live files through the follower; its state (on/off, records folder, boards, clear marks, and per
// board its progress and its position in the live file) is kept in DATA_DIR/.recording.json,
// written whole at each change, so a restart, or "Démarrer" again, goes on from each board's
// position: what was written before and not yet copied is copied once, in file order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/view.hpp"
#include "recording/recording.hpp"

namespace nh3::recording {

// What the page shows of it.
struct RecordingState {
    bool on = false;
    std::string rec_dir;  // as typed
    std::string folder;   // the records folder, "~" replaced
    std::vector<std::string> boards;
    std::uint64_t rows_copied = 0;  // since it was switched on
    std::string last_copy;          // PC time text of the last copy; empty before any
};

// Reads the saved state, says "[REC] repris: ..." when it was on, and starts the thread that
// copies; hooks the orderly stop (the appends under way end, the state is saved, no record file
// changes afterwards). Call once, after the follower started.
void start_station_recording();
// Ends the thread and saves the state (the orderly stop; tests).
void stop_station_recording();

// The button: switches recording to `on` for the records folder and boards given (an empty
// list keeps the boards last sent). Answers as toggle_record does. Throws UnknownUser.
Switched switch_recording(bool on, std::optional<std::string_view> rec_dir, const std::vector<std::string>& boards,
                          const access::ClearMarks& marks);

// The selection and clear marks a page sends at its tick while recording is on: the last sent
// wins. Nothing changes while it is off.
void set_recorded_boards(const std::vector<std::string>& boards, const access::ClearMarks& marks);

RecordingState recording_state();

// The page's line of details: "{n} boards, {rows} lignes copiées, dernière copie {t}"; empty off.
std::string recording_details(const RecordingState& state);

}  // namespace nh3::recording
