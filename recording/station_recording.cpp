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
#include "access/file_position.hpp"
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
    // Per board, the position in its live file after the last row copied or passed over
    // (access::position_text): a restart or "Démarrer" goes on from there, in file order, while
    // the file still holds it.
    std::map<std::string, std::string> positions;
    std::uint64_t rows = 0;
    std::string last_copy;
};

// A live file as the recorder's subscription follows it.
struct Followed {
    std::uint64_t generation = 0;
    std::uint64_t end = 0;  // where the rows taken so far end
};

struct Recorder {
    std::mutex lock;  // the state, and the file that holds it
    Saved state;
    std::set<std::string> marks_changed;  // boards whose clear mark changed since the last step
    access::SubscriptionPtr rows;
    // Readings the last copy from the history took that the follower may still hand (recorder's
    // thread only).
    CopiedKeys from_history;
    std::map<std::string, std::uint64_t> history_end;  // past it, nothing of from_history comes
    // Boards whose live file the follower met (first seen, or replaced), and the files met by
    // name (recorder's thread only: the follower asks while it takes).
    std::set<std::string> met;
    std::map<std::string, Followed> files;
    // Boards whose rows are copied as they are handed; any other selected board is taken up from
    // its position first, or from the history (recorder's thread only).
    std::set<std::string> following;
    // Per board, the end of the rows a resume hands again: those are copied within the copy window.
    std::map<std::string, std::uint64_t> catch_up;
    // Boards whose copy from the history could not be written: it is tried again (recorder's thread
    // only).
    std::set<std::string> history_failed;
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
              {"positions", s.positions},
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
        s.positions = j.value("positions", std::map<std::string, std::string>());
        s.rows = j.value("rows_copied", std::uint64_t{0});
        s.last_copy = j.value("last_copy", std::string());
    } catch (const std::exception& e) {
        core::log_line(TAG, "état illisible (" + state_file().string() + "), enregistrement arrêté: " + e.what());
        return Saved{};
    }
    return s;
}

// A copy of the recorded boards' rows from their history, by their progress: for a board taken up
// without a position its live file still holds (its first copy, a state without positions, a
// replaced live file), and for a followed board whose clear mark changed. Rows the follower hands
// afterwards that this copied are passed. Answers the boards whose rows could not be written.
std::set<std::string> copy_from_history(const Saved& now, const std::vector<std::string>& boards,
                                        const access::ClearMarks& marks) {
    Recorder& R = recorder();
    std::size_t copied = 0;
    std::map<std::string, std::string> updates;
    CopiedKeys keys;
    std::set<std::string> not_written;
    try {
        updates = write_records(boards, now.progress, now.rec_dir, marks, &copied, &keys, &not_written);
    } catch (const UnknownUser&) {
        // The folder was checked when switched on; a user removed since: nothing copied, every
        // board is tried again.
        return {boards.begin(), boards.end()};
    }
    // Whatever the history held is handed by the follower up to the files' ends now at most.
    for (auto& [id, taken] : keys) {
        R.from_history[id].merge(taken);
        R.history_end[id] = access::live_end(core::live_file_name(id));
    }
    if (updates.empty()) return not_written;
    std::lock_guard lock(R.lock);
    for (auto& [id, text] : updates) R.state.progress[id] = std::move(text);
    R.state.rows += copied;
    R.state.last_copy = access::pc_time_text(access::local_datetime(core::now()));
    save(R.state);
    return not_written;
}

fs::path live_path(const std::string& file_name) { return core::settings().DATA_DIR / file_name; }

// Copies the handed rows of the followed boards, in file order, and moves their positions past
// them. Files in `handed_again` are passed: their rows come again from a position set meanwhile.
// False when a record file could not be written: those rows are handed again.
bool copy_handed(const Saved& now, const access::ClearMarks& marks, const std::vector<access::FollowedRows>& batches,
                 const std::set<std::string>& handed_again) {
    Recorder& R = recorder();
    bool all_written = true;
    std::map<std::string, std::string> progress = now.progress;
    std::map<std::string, std::string> updates;
    std::map<std::string, const access::FollowedRows*> passed;  // per board, the last batch looked at
    std::size_t copied = 0;
    std::set<std::string> failed;  // files whose rows are handed again from the first that failed
    for (const access::FollowedRows& b : batches) {
        if (R.following.count(b.device_id) == 0 || !b.columns) continue;
        if (handed_again.count(b.file_name) != 0 || failed.count(b.file_name) != 0) continue;
        auto known = progress.find(b.device_id);
        std::optional<std::string> since;
        if (known != progress.end()) since = known->second;
        auto already = R.from_history.find(b.device_id);
        auto catch_up = R.catch_up.find(b.device_id);
        const FollowedCopy done =
            record_followed_rows(b.device_id, *b.columns, b.rows, since, now.rec_dir, marks.mark_for(b.device_id),
                                 already == R.from_history.end() ? nullptr : &already->second,
                                 catch_up == R.catch_up.end() ? 0 : catch_up->second);
        if (!done.written) {
            access::rewind(R.rows, b.file_name, b.generation, b.begin);
            R.files[b.file_name].end = b.begin;
            failed.insert(b.file_name);
            all_written = false;
            continue;
        }
        if (catch_up != R.catch_up.end() && b.end >= catch_up->second) R.catch_up.erase(catch_up);
        if (auto end = R.history_end.find(b.device_id); end != R.history_end.end() && b.end >= end->second) {
            R.from_history.erase(b.device_id);
            R.history_end.erase(end);
        }
        copied += done.rows;
        if (done.progress) progress[b.device_id] = updates[b.device_id] = *done.progress;
        passed[b.device_id] = &b;
    }
    std::map<std::string, std::string> positions;
    for (const auto& [id, b] : passed) {
        // A file replaced meanwhile keeps the position: it is met anew and taken up again.
        if (auto at = access::position_at(live_path(b->file_name), b->generation, b->end)) {
            positions[id] = access::position_text(*at);
        }
    }
    if (copied == 0 && updates.empty() && positions.empty()) return all_written;
    std::lock_guard lock(R.lock);
    for (auto& [id, text] : updates) R.state.progress[id] = std::move(text);
    for (auto& [id, text] : positions) R.state.positions[id] = std::move(text);
    if (copied > 0 || !updates.empty()) {
        R.state.rows += copied;
        R.state.last_copy = access::pc_time_text(access::local_datetime(core::now()));
    }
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

// How the selected boards that are not followed yet (recording switched on, the station started,
// a board selected, its live file met anew) are taken up.
struct TakeUp {
    std::set<std::string> handed_again;                    // files handed again from their board's position
    std::vector<std::string> by_pc_time;                   // boards copied from the history, after their progress
    std::map<std::string, access::FilePosition> from_now;  // their positions once that copy is made
};

// From its position when its live file still holds it: the rows after it are handed again, in
// file order. Otherwise (a state without positions, a file replaced) from the history by PC time,
// as the first copy of a board is, and followed from where the rows taken now begin. Boards whose
// live file was not met yet wait for it.
TakeUp take_up(const Saved& now, const std::vector<access::FollowedRows>& batches) {
    Recorder& R = recorder();
    TakeUp out;
    std::vector<std::string> said;
    for (const std::string& id : now.boards) {
        if (R.following.count(id) != 0) continue;
        const std::string name = core::live_file_name(id);
        auto file = R.files.find(name);
        if (file == R.files.end()) continue;
        R.following.insert(id);
        std::optional<access::FilePosition> at;
        if (auto it = now.positions.find(id); it != now.positions.end()) at = access::parse_position(it->second);
        const std::uint64_t end = access::live_end(name);
        if (at && at->offset <= end && access::position_fits(live_path(name), *at)) {
            access::rewind(R.rows, name, file->second.generation, at->offset);
            file->second.end = at->offset;
            R.catch_up[id] = end;
            out.handed_again.insert(name);
            continue;
        }
        if (R.history_failed.count(id) != 0) {
            // Said when it was first taken up; its copy is tried again.
        } else if (at) {
            said.push_back(id + " (fichier live remplac\u00e9)");
        } else if (now.progress.count(id) != 0) {
            said.push_back(id + " (sans position)");
        }
        out.by_pc_time.push_back(id);
        std::uint64_t from = file->second.end;
        for (const access::FollowedRows& b : batches) {
            if (b.file_name == name) from = std::min(from, b.begin);
        }
        if (auto p = access::position_at(live_path(name), file->second.generation, from)) out.from_now[id] = *p;
    }
    if (!said.empty()) {
        std::string text = "reprise par heure PC: ";
        for (std::size_t i = 0; i < said.size(); ++i) text += (i > 0 ? ", " : "") + said[i];
        core::log_line(TAG, text);
    }
    return out;
}

// Keeps the boards whose copy from the history failed, saying so the first time.
void note_failed_copies(const std::vector<std::string>& tried, const std::set<std::string>& failed) {
    Recorder& R = recorder();
    std::string text;
    for (const std::string& id : tried) {
        if (failed.count(id) == 0) {
            R.history_failed.erase(id);
        } else if (R.history_failed.insert(id).second) {
            text += (text.empty() ? "" : ", ") + id;
        }
    }
    if (!text.empty()) core::log_line(TAG, "copie impossible, nouvel essai: " + text);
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
        for (const access::FollowedRows& b : batches) R.files[b.file_name] = Followed{b.generation, b.end};
        std::set<std::string> met;
        met.swap(R.met);
        Saved now;
        std::set<std::string> marks_changed;
        {
            std::lock_guard lock(R.lock);
            now = R.state;
            marks_changed.swap(R.marks_changed);
        }
        if (R.stop.load()) break;
        retry_soon = false;
        if (!now.on || now.boards.empty()) {
            // Rows handed while off are not copied: a start takes them up from the positions.
            R.from_history.clear();
            R.history_end.clear();
            R.following.clear();
            R.catch_up.clear();
            R.history_failed.clear();
            continue;
        }
        for (auto it = R.following.begin(); it != R.following.end();) {
            bool selected = std::find(now.boards.begin(), now.boards.end(), *it) != now.boards.end();
            if (selected && met.count(*it) == 0) {
                ++it;
            } else {
                R.catch_up.erase(*it);
                it = R.following.erase(it);
            }
        }
        // A followed board whose clear mark changed is copied from the history too, after its
        // progress: rows the old mark hid may show now.
        std::vector<std::string> from_history;
        for (const std::string& id : now.boards) {
            if (R.following.count(id) != 0 && marks_changed.count(id) != 0) from_history.push_back(id);
        }
        TakeUp taken = take_up(now, batches);
        from_history.insert(from_history.end(), taken.by_pc_time.begin(), taken.by_pc_time.end());
        access::ClearMarks marks = marks_of(now);
        std::set<std::string> failed;
        if (!from_history.empty()) {
            failed = copy_from_history(now, from_history, marks);
            note_failed_copies(from_history, failed);
            std::lock_guard lock(R.lock);
            // A board whose rows could not be written is copied from the history again soon: taken
            // up again (keeping no position meanwhile), or its changed mark noted again.
            bool moved = false;
            for (const auto& [id, at] : taken.from_now) {
                if (failed.count(id) != 0) continue;
                R.state.positions[id] = access::position_text(at);
                moved = true;
            }
            if (moved) save(R.state);
            for (const std::string& id : failed) {
                if (std::find(taken.by_pc_time.begin(), taken.by_pc_time.end(), id) != taken.by_pc_time.end()) {
                    R.following.erase(id);
                } else {
                    R.marks_changed.insert(id);
                }
            }
            now.progress = R.state.progress;
        }
        retry_soon = !copy_handed(now, marks, batches, taken.handed_again) || !failed.empty();
    }
}

void copy_soon(Recorder& R) {
    if (R.rows) access::wake(R.rows);
}

// Notes the boards whose clear mark differs in `next` (under the lock).
void note_marks(Recorder& R, const std::map<std::string, std::string>& next) {
    for (const auto& [id, text] : R.state.marks) {
        auto it = next.find(id);
        if (it == next.end() || it->second != text) R.marks_changed.insert(id);
    }
    for (const auto& [id, text] : next) {
        if (R.state.marks.count(id) == 0) R.marks_changed.insert(id);
    }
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
        access::SubscriberOptions options;
        options.name = "recording";
        // No board is followed yet: each selected one is taken up once its live file is met, from
        // its position (what came in before the stop and is not copied yet) or from the history.
        R.met.clear();
        R.files.clear();
        R.following.clear();
        R.catch_up.clear();
        R.marks_changed.clear();
        // A file met is followed from its end; a board taken up from its position has its rows
        // handed again from there.
        options.start_at = [](const access::FileStart& met) {
            Recorder& r = recorder();
            r.met.insert(met.device_id);
            r.files[met.file_name] = Followed{met.generation, met.end};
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
    std::map<std::string, std::string> texts = marks_text(marks);
    note_marks(R, texts);
    R.state.marks = std::move(texts);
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
    note_marks(R, texts);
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
