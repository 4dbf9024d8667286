#pragma once
// Record files: while recording is on, each step appends the recorded boards' new rows (last 6
// hours, after the clear mark) to one CSV file per board and per day, under a records folder
// typed into the page. A step is given the progress and answers its changes; the station's
// recording (station_recording.hpp) keeps them between steps.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "access/live_reader.hpp"
#include "access/reading_key.hpp"
#include "access/view.hpp"
#include "core/clock.hpp"
#include "core/whole_append.hpp"

namespace nh3::recording {

inline constexpr int COPY_WINDOW_MIN = 360;
inline constexpr int APPEND_ATTEMPTS = core::APPEND_ATTEMPTS;
inline constexpr std::chrono::milliseconds APPEND_PAUSE = core::APPEND_PAUSE;

// The columns of a record file, in order; its header line names them.
extern const std::vector<std::string> RECORD_COLUMNS;

// One lock for all record files, held for the header test and write of one file and for each
// append attempt, never during a pause. This takes it for good, once a write under way is done:
// no record file changes afterwards. For the stop only.
void hold_record_writes();

// "~name" where no user of that name exists: the call that met it fails and changes nothing.
struct UnknownUser : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The records folder named by the page's text: a leading "~" or "~name" replaced by that home
// folder, an empty or absent text the working folder "."; relative stays relative.
// Throws UnknownUser.
std::filesystem::path records_folder(std::optional<std::string_view> rec_dir);

// Creates the folder with its missing parents; true when a folder stands at the path afterwards.
bool make_folder(const std::filesystem::path& folder);

// "<YYYYMMDD>_<id>.csv", dated by the local date of `when`.
std::string record_file_name(std::string_view device_id, core::TimePoint when);

// Writes the header line into a record file that is missing or 0 bytes long, under the lock.
// False when that fails (not retried).
bool ensure_record_header(const std::filesystem::path& file);

// Appends `text` whole (core::append_whole under the lock): a file missing or emptied by then
// gets its header first, and a failed attempt leaves no part of `text` behind.
bool append_record_rows(const std::filesystem::path& file, std::string_view text);

// A progress text "YYYY-MM-DD HH:MM:SS" (optionally ".ffffff") as microseconds of the naive
// local clock, as the reading table holds PC times; nothing when it does not parse.
std::optional<std::int64_t> parse_progress(std::string_view text);

// A board's recording progress: the readings copied, as the latest PC time copied and the keys of
// the readings copied within that second (access::ReceivedUpTo), so that a reading arriving later
// in the same second is still copied once, and a reading copied once is never copied again, a
// board whose clock starts again included. Earlier forms still read: a PC time alone counts its
// whole second as copied; a PC time with device times names the readings of that second by them.
struct Progress {
    std::int64_t pc_time = 0;  // as parse_progress gives it
    std::optional<nh3::access::ReceivedUpTo> readings;
    bool by_device_time = false;            // the earlier "|" form
    std::vector<std::string> device_times;  // "-" for a reading without device time
};
// "YYYY-MM-DD HH:MM:SS#<key>,..." (access::received_text), or the earlier forms
// "YYYY-MM-DD HH:MM:SS" and "YYYY-MM-DD HH:MM:SS|<ts>,<ts>,...".
std::optional<Progress> parse_progress_entry(std::string_view text);
std::string progress_entry_text(const Progress& progress);

// The answer of the button: the new flag and the state line.
struct Switched {
    bool rec_on = false;
    std::string state;
};
// Throws UnknownUser.
Switched toggle_record(std::optional<bool> rec_on, std::optional<std::string_view> rec_dir);

// One recording step (the flag is on and the selection not empty): copies each selected board's
// rows not yet covered by its progress entry and after its own clear mark, and returns the
// entries that changed; the caller keeps every other entry as it was. Throws UnknownUser.
using CopiedKeys = std::map<std::string, std::unordered_set<std::uint64_t>>;
std::map<std::string, std::string> write_records(const std::vector<std::string>& selection,
                                                 const std::map<std::string, std::string>& progress,
                                                 std::optional<std::string_view> rec_dir,
                                                 const nh3::access::ClearMarks& clear_marks,
                                                 std::size_t* rows_copied = nullptr, CopiedKeys* copied_keys = nullptr,
                                                 std::set<std::string>* not_written = nullptr);
// The same over a view: its window and clear marks (recording neither smooths nor decimates).
// `copied_keys`, when given, receives the reading keys of the rows copied, per board;
// `not_written` the boards whose rows could not be written (every one when the records folder
// cannot be made).
std::map<std::string, std::string> write_records(const std::vector<std::string>& selection,
                                                 const std::map<std::string, std::string>& progress,
                                                 std::optional<std::string_view> rec_dir, nh3::access::ViewSpec wanted,
                                                 std::size_t* rows_copied = nullptr, CopiedKeys* copied_keys = nullptr,
                                                 std::set<std::string>* not_written = nullptr);

// What record_followed_rows did.
struct FollowedCopy {
    bool written = true;                  // false: the append failed, nothing of these rows is in the file
    std::size_t rows = 0;                 // rows appended
    std::optional<std::string> progress;  // the board's progress entry after them, when it moved
};

// Appends rows of a board's live file as the follower handed them (file order, after the rows
// handed before) to its record file, in that order: every new reading with a PC time that its
// clear mark does not hide, whatever its PC time, so that rows appended after later-stamped ones
// (connections stamped in one order and appended in another, the clock set back) are copied too.
// Readings whose key is in `already` (copied from the history meanwhile) are passed and taken out
// of it, unless the append fails: the rows handed again pass them again. Rows ending at or before
// `window_until` (a catch-up of rows written while none were copied) are copied only within the
// copy window, as a copy from the history takes them. The progress moves to the latest PC time
// copied, so that a copy from the history after a restart copies none of these again. A records
// folder naming a user that does not exist fails the append as any other folder that cannot be made.
FollowedCopy record_followed_rows(std::string_view id, const std::vector<std::string>& columns,
                                  const std::vector<nh3::access::CutRow>& rows,
                                  const std::optional<std::string>& progress, std::optional<std::string_view> rec_dir,
                                  const nh3::access::ClearMark* mark, std::unordered_set<std::uint64_t>* already,
                                  std::uint64_t window_until = 0);

}  // namespace nh3::recording
