#include "recording/station_recording.hpp"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <utility>

#include "access/csv_text.hpp"
#include "access/follower.hpp"
#include "access/reading_key.hpp"
#include "core/clock.hpp"
#include "core/live_layout.hpp"
#include "core/log.hpp"
#include "core/replace_file.hpp"
#include "core/settings.hpp"
#include "core/stop.hpp"

namespace nh3::recording {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr std::string_view TAG = "REC";
// A wait that only new rows, a switch or the stop end.
constexpr auto LONG_WAIT = std::chrono::milliseconds(std::chrono::hours(1));
constexpr std::size_t TAKE_ROWS = 65536;
constexpr std::size_t TAKE_BATCHES = 256;
// After a record file could not be written, the rows are tried again this much later.
constexpr auto RETRY_WAIT = std::chrono::milliseconds(1000);

// What survives a restart.
struct Saved {
    bool on = false;
    std::string rec_dir;
    std::vector<std::string> boards;
    std::map<std::string, std::string> marks;     // each board's clear mark, as mark_text writes it
    std::map<std::string, std::string> progress;  // as write_records answers it, per board
    std::uint64_t rows = 0;
    std::string last_copy;
};

struct Recorder {
    std::mutex lock;  // the state, and the file that holds it
    Saved state;
    bool all_due = false;  // every recorded board is looked at in the next step
    access::SubscriptionPtr rows;
    // Readings the last copy from the history took that the follower may still hand (recorder's
    // thread only).
    CopiedKeys from_history;
    std::map<std::string, std::uint64_t> history_end;  // past it, nothing of from_history comes
    // Boards whose live file the follower met (first seen, or replaced): their rows up to then are
    // read from the history (recorder's thread only: the follower asks while it takes).
    std::set<std::string> met;
    std::thread thread;
    std::atomic<bool> stop{false};
    bool running = false;
};

// Lives until exit: a page's call may still come while the process ends.
Recorder& recorder() {
    static auto* r = new Recorder;
    return *r;
}

fs::path state_file() { return core::settings().DATA_DIR / ".recording.json"; }

std::string folder_text(const std::string& rec_dir) {
    try {
        return records_folder(rec_dir).string();
    } catch (const UnknownUser&) {
        return rec_dir;
    }
}

// A clear mark as a text: the readings received up to the press, or an earlier page's device time
// written "ts:<ms>".
std::string mark_text(const access::ClearMark& mark) {
    if (mark.device_time) return "ts:" + std::to_string(*mark.device_time);
    return access::received_text(mark.received);
}

std::optional<access::ClearMark> mark_of(const std::string& text) {
    if (text.starts_with("ts:")) {
        try {
            return access::ClearMark::from_device_time(std::stoll(text.substr(3)));
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    auto received = access::parse_received_text(text);
    if (!received) return std::nullopt;
    access::ClearMark mark;
    mark.received = std::move(*received);
    return mark;
}

std::map<std::string, std::string> marks_text(const access::ClearMarks& marks) {
    std::map<std::string, std::string> out;
    for (const auto& [id, mark] : marks.by_board) out[id] = mark_text(mark);
    return out;
}

// Under the lock. A state that cannot be written stays in memory; the next change tries again.
void save(const Saved& s) {
    json j = {{"on", s.on},
              {"rec_dir", s.rec_dir},
              {"boards", s.boards},
              {"marks", s.marks},
              {"progress", s.progress},
              {"rows_copied", s.rows},
              {"last_copy", s.last_copy}};
    if (!core::replace_file(state_file(), j.dump(1) + "\n")) {
        core::log_line(TAG, "état impossible à écrire: " + state_file().string());
    }
}

Saved load() {
    Saved s;
    std::ifstream in(state_file());
    if (!in) return s;
    try {
        json j = json::parse(in);
        s.on = j.value("on", false);
        s.rec_dir = j.value("rec_dir", std::string());
        s.boards = j.value("boards", std::vector<std::string>());
        s.marks = j.value("marks", std::map<std::string, std::string>());
        s.progress = j.value("progress", std::map<std::string, std::string>());
        s.rows = j.value("rows_copied", std::uint64_t{0});
        s.last_copy = j.value("last_copy", std::string());
    } catch (const std::exception& e) {
        core::log_line(TAG, "état illisible (" + state_file().string() + "), enregistrement arrêté: " + e.what());
        return Saved{};
    }
    return s;
}

// A copy of the recorded boards' rows from their history, by their progress: what came in before
// the station started, while recording was off, or before a board was selected, and what a
// replaced live file holds. Rows the follower hands afterwards that this copied are passed.
void copy_from_history(const Saved& now, const std::vector<std::string>& boards, const access::ClearMarks& marks) {
    Recorder& R = recorder();
    std::size_t copied = 0;
    std::map<std::string, std::string> updates;
    CopiedKeys keys;
    try {
        updates = write_records(boards, now.progress, now.rec_dir, marks, &copied, &keys);
    } catch (const UnknownUser&) {
        return;  // the folder was checked when switched on; a user removed since: nothing copied
    }
    // Whatever the history held is handed by the follower up to the files' ends now at most.
    for (auto& [id, taken] : keys) {
        R.from_history[id].merge(taken);
        R.history_end[id] = access::live_end(core::live_file_name(id));
    }
    if (updates.empty()) return;
    std::lock_guard lock(R.lock);
    for (auto& [id, text] : updates) R.state.progress[id] = std::move(text);
    R.state.rows += copied;
    R.state.last_copy = access::pc_time_text(access::local_datetime(core::now()));
    save(R.state);
}

// Copies the handed rows of the recorded boards, in file order. False when a record file could not
// be written: those rows are handed again.
bool copy_handed(const Saved& now, const access::ClearMarks& marks, const std::vector<access::FollowedRows>& batches) {
    Recorder& R = recorder();
    bool all_written = true;
    std::map<std::string, std::string> progress = now.progress;
    std::map<std::string, std::string> updates;
    std::size_t copied = 0;
    std::set<std::string> failed;  // files whose rows are handed again from the first that failed
    for (const access::FollowedRows& b : batches) {
        if (std::find(now.boards.begin(), now.boards.end(), b.device_id) == now.boards.end() || !b.columns) continue;
        if (failed.count(b.file_name) != 0) continue;
        auto known = progress.find(b.device_id);
        std::optional<std::string> since;
        if (known != progress.end()) since = known->second;
        auto already = R.from_history.find(b.device_id);
        FollowedCopy done;
        try {
            done =
                record_followed_rows(b.device_id, *b.columns, b.rows, since, now.rec_dir, marks.mark_for(b.device_id),
                                     already == R.from_history.end() ? nullptr : &already->second);
        } catch (const UnknownUser&) {
            continue;  // as copy_from_history
        }
        if (!done.written) {
            access::rewind(R.rows, b.file_name, b.generation, b.begin);
            failed.insert(b.file_name);
            all_written = false;
            continue;
        }
        if (auto end = R.history_end.find(b.device_id); end != R.history_end.end() && b.end >= end->second) {
            R.from_history.erase(b.device_id);
            R.history_end.erase(end);
        }
        copied += done.rows;
        if (done.progress) progress[b.device_id] = updates[b.device_id] = *done.progress;
    }
    if (copied == 0 && updates.empty()) return all_written;
    std::lock_guard lock(R.lock);
    for (auto& [id, text] : updates) R.state.progress[id] = std::move(text);
    R.state.rows += copied;
    R.state.last_copy = access::pc_time_text(access::local_datetime(core::now()));
    save(R.state);
    return all_written;
}

access::ClearMarks marks_of(const Saved& now) {
    access::ClearMarks marks;
    for (const auto& [id, text] : now.marks) {
        if (auto mark = mark_of(text)) marks.by_board.emplace(id, std::move(*mark));
    }
    return marks;
}

void run() {
    Recorder& R = recorder();
    bool retry_soon = false;
    while (!R.stop.load()) {
        access::wait_for_rows(R.rows, retry_soon ? RETRY_WAIT : LONG_WAIT);
        // The rows the follower hands are the rows to copy: each one once, in the order of its file,
        // whatever its PC time.
        std::vector<access::FollowedRows> batches;
        for (;;) {
            std::vector<access::FollowedRows> more = access::take_rows(R.rows, TAKE_ROWS);
            if (more.empty()) break;
            for (access::FollowedRows& b : more) batches.push_back(std::move(b));
            if (batches.size() >= TAKE_BATCHES) break;  // the rest are handed at the next round
        }
        std::set<std::string> met;
        met.swap(R.met);
        Saved now;
        bool all = false;
        {
            std::lock_guard lock(R.lock);
            now = R.state;
            all |= std::exchange(R.all_due, false);
        }
        if (R.stop.load()) break;
        retry_soon = false;
        if (!now.on || now.boards.empty()) {
            R.from_history.clear();  // rows handed while off are not copied
            R.history_end.clear();
            continue;
        }
        access::ClearMarks marks = marks_of(now);
        std::vector<std::string> from_history;
        for (const std::string& id : now.boards) {
            if (all || met.count(id) != 0) from_history.push_back(id);
        }
        if (!from_history.empty()) {
            copy_from_history(now, from_history, marks);
            std::lock_guard lock(R.lock);
            now.progress = R.state.progress;
        }
        retry_soon = !copy_handed(now, marks, batches);
    }
}

void copy_soon(Recorder& R) {
    R.all_due = true;
    if (R.rows) access::wake(R.rows);
}

}  // namespace

void start_station_recording() {
    Recorder& R = recorder();
    {
        std::lock_guard lock(R.lock);
        if (R.running) return;
        R.state = load();
        if (R.state.on) {
            core::log_line(TAG, "repris: " + folder_text(R.state.rec_dir) + " (" +
                                    std::to_string(R.state.boards.size()) + " boards)");
        }
        R.all_due = true;  // what came in before the stop and is not copied yet
        access::SubscriberOptions options;
        options.name = "recording";
        R.met.clear();
        // A file met is followed from its end; what it held then is read from the history (the rows
        // after the board's progress), as at "Démarrer".
        options.start_at = [](const access::FileStart& met) {
            recorder().met.insert(met.device_id);
            return met.end;
        };
        R.rows = access::subscribe(std::move(options));
        R.stop = false;
        R.running = true;
    }
    R.thread = std::thread(run);
    static bool hooked = false;
    if (!hooked) core::at_stop(core::StopStage::finish_writes, [] { stop_station_recording(); });
    hooked = true;
}

void stop_station_recording() {
    Recorder& R = recorder();
    if (!R.running) {
        hold_record_writes();
        return;
    }
    R.stop = true;
    access::wake(R.rows);
    if (R.thread.joinable()) R.thread.join();
    access::unsubscribe(R.rows);
    {
        std::lock_guard lock(R.lock);
        save(R.state);
        R.rows.reset();
        R.running = false;
    }
    // No record file changes afterwards.
    hold_record_writes();
}

Switched switch_recording(bool on, std::optional<std::string_view> rec_dir, const std::vector<std::string>& boards,
                          const access::ClearMarks& marks) {
    Switched s = toggle_record(!on, rec_dir);  // the folder made and the state line, as the page knew them
    Recorder& R = recorder();
    std::lock_guard lock(R.lock);
    const bool was_on = R.state.on;
    if (!s.rec_on) {
        R.state.on = false;
        save(R.state);
        if (was_on) core::log_line(TAG, "arr\u00eat\u00e9");
        return s;
    }
    R.state.on = true;
    R.state.rec_dir = std::string(rec_dir.value_or(""));
    if (!boards.empty()) R.state.boards = boards;
    R.state.marks = marks_text(marks);
    if (!was_on) R.state.rows = 0;
    save(R.state);
    core::log_line(TAG, "d\u00e9marr\u00e9: " + folder_text(R.state.rec_dir) + " (" +
                            std::to_string(R.state.boards.size()) + " boards)");
    copy_soon(R);
    return s;
}

void set_recorded_boards(const std::vector<std::string>& boards, const access::ClearMarks& marks) {
    Recorder& R = recorder();
    std::lock_guard lock(R.lock);
    if (!R.state.on) return;
    std::map<std::string, std::string> texts = marks_text(marks);
    if (R.state.boards == boards && R.state.marks == texts) return;
    R.state.boards = boards;
    R.state.marks = std::move(texts);
    save(R.state);
    copy_soon(R);
}

RecordingState recording_state() {
    Recorder& R = recorder();
    std::lock_guard lock(R.lock);
    RecordingState out;
    out.on = R.state.on;
    out.rec_dir = R.state.rec_dir;
    out.folder = folder_text(R.state.rec_dir);
    out.boards = R.state.boards;
    out.rows_copied = R.state.rows;
    out.last_copy = R.state.last_copy;
    return out;
}

std::string recording_details(const RecordingState& state) {
    if (!state.on) return "";
    std::string text =
        std::to_string(state.boards.size()) + " boards, " + std::to_string(state.rows_copied) + " lignes copi\u00e9es";
    text += state.last_copy.empty() ? ", aucune copie encore" : ", derni\u00e8re copie " + state.last_copy;
    return text;
}

}  // namespace nh3::recording
