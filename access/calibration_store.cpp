/*
 * Keeps the boards' calibrations in memory in step with their JSON file. Readers get a shared,
 * read-only set; a change builds a new set with a higher version and swaps the pointer, so a set
 * in use never changes under its holder. Reloads and edits run under STORE_LOCK, and the stamp in
 * SEEN tells whether the file differs from what was last read or written. An edit reloads first,
 * changes a copy, writes the file and only then publishes the copy.
 */
#include "access/calibration_store.hpp"

#include <atomic>
#include <cmath>
#include <fstream>
#include <mutex>
#include <sstream>

#include "access/file_stamp.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/replace_file.hpp"
#include "core/settings.hpp"

namespace nh3::access {

namespace {

std::mutex STORE_LOCK;  // one reader or writer of the file at a time
// Starts as an empty set of version 0, so readers need no null check.
std::shared_ptr<const CalibrationSet> CURRENT = std::make_shared<const CalibrationSet>();
FileStamp SEEN;
std::atomic<std::int64_t> LAST_LOOK_MS{0};
constexpr std::int64_t LOOK_EVERY_MS = 500;

// Also called without STORE_LOCK, by current_calibrations; the atomic load is what makes that work
// against a concurrent swap.
std::shared_ptr<const CalibrationSet> current_locked() { return std::atomic_load(&CURRENT); }

// STORE_LOCK must be held: the version is read and then raised, and two writers at once could
// publish the same number.
void set_current_locked(ammonia::Calibrations boards) {
    auto next = std::make_shared<CalibrationSet>();
    next->boards = std::move(boards);
    next->version = current_locked()->version + 1;
    std::atomic_store(&CURRENT, std::shared_ptr<const CalibrationSet>(std::move(next)));
}

// Reads the file again when it changed since the last look. STORE_LOCK held.
void refresh_locked() {
    const std::filesystem::path file = calibration_file_path();
    FileStamp now = stamp_of(file);
    if (now == SEEN) return;
    // Noted before the file is read, so a refused or unreadable file is logged once and not tried
    // again until its stamp changes.
    SEEN = now;
    if (!now.exists) {
        // No file: no calibration (a board is calibrated only by what the file says).
        if (!current_locked()->boards.empty()) {
            core::log_line("APP", "calibration: " + file.string() + " is gone; no board is calibrated");
            set_current_locked({});
        }
        return;
    }
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) {
        core::log_line("APP", "calibration: cannot read " + file.string() + "; the last good calibration stays");
        return;
    }
    ammonia::ParsedCalibrations parsed = ammonia::parse_calibrations(text.str());
    if (!parsed.error.empty()) {
        core::log_line("APP", "calibration: " + file.string() + " refused (" + parsed.error +
                                  "); the last good calibration stays");
        return;
    }
    core::log_line("APP", "calibration: " + std::to_string(parsed.boards.size()) + " board(s) from " + file.string());
    set_current_locked(std::move(parsed.boards));
}

std::string write_locked(ammonia::Calibrations boards) {
    const std::filesystem::path file = calibration_file_path();
    const std::string text = ammonia::calibrations_json(boards).dump(2) + "\n";
    if (!core::replace_file(file, text)) return "cannot write " + file.filename().string();
    // Stamped after our own write, so the next refresh does not read back what is already in
    // memory. When the write fails, both the stamp and the set stay as they were.
    SEEN = stamp_of(file);
    set_current_locked(std::move(boards));
    return {};
}

}  // namespace

std::filesystem::path calibration_file_path() { return core::settings().DATA_DIR / "calibration.json"; }

void load_calibration_file() {
    std::lock_guard lock(STORE_LOCK);
    // Forgets the last stamp, so the file is read even when it looks unchanged.
    SEEN = never_read();
    refresh_locked();
    LAST_LOOK_MS = steady_ms();
}

CalibrationsPtr current_calibrations() {
    const std::int64_t now = steady_ms();
    std::int64_t last = LAST_LOOK_MS.load();
    // Of several threads arriving when a look is due, the exchange lets one through to the file;
    // the others go on with the set in force instead of queueing for the lock.
    if (now - last >= LOOK_EVERY_MS && LAST_LOOK_MS.compare_exchange_strong(last, now)) {
        std::lock_guard lock(STORE_LOCK);
        refresh_locked();
    }
    return current_locked();
}

// The pointer leads into `set`, so the caller must hold on to that set while using it.
const ammonia::Calibration* calibration_of(const CalibrationSet& set, std::string_view id) {
    auto it = set.boards.find(id);
    return it == set.boards.end() ? nullptr : &it->second;
}

std::string add_calibration_point(std::string_view id, ammonia::CalibrationPoint point) {
    std::lock_guard lock(STORE_LOCK);
    refresh_locked();  // a hand edit made just before counts
    ammonia::Calibrations boards = current_locked()->boards;
    // Makes an empty calibration for a board that has none. This is still the copy, so the error
    // return below leaves nothing behind.
    ammonia::Calibration& c = boards[std::string(id)];
    std::vector<ammonia::CalibrationPoint> points = c.points;
    points.push_back(std::move(point));
    ammonia::CheckedPoints checked = ammonia::check_points(std::move(points));
    if (!checked.error.empty()) return checked.error;
    c.points = std::move(checked.points);
    // The points' conditions: the mean of what they were taken at.
    double t_sum = 0, rh_sum = 0;
    int t_n = 0, rh_n = 0;
    for (const auto& p : c.points) {
        if (p.t_c && std::isfinite(*p.t_c)) {
            t_sum += *p.t_c;
            ++t_n;
        }
        if (p.rh_pct && std::isfinite(*p.rh_pct)) {
            rh_sum += *p.rh_pct;
            ++rh_n;
        }
    }
    // Points taken at 20, 24 and an unknown temperature give 22. When no point has a value, the
    // condition already stored stays.
    if (t_n > 0) c.t_c = t_sum / t_n;
    if (rh_n > 0) c.rh_pct = rh_sum / rh_n;
    return write_locked(std::move(boards));
}

std::string remove_calibration_point(std::string_view id, std::size_t index) {
    std::lock_guard lock(STORE_LOCK);
    refresh_locked();
    ammonia::Calibrations boards = current_locked()->boards;
    auto it = boards.find(id);
    if (it == boards.end() || index >= it->second.points.size()) return "no such point";
    it->second.points.erase(it->second.points.begin() + static_cast<std::ptrdiff_t>(index));
    // A board without points leaves the set altogether, so calibration_of gives null for it.
    if (it->second.points.empty()) boards.erase(it);
    return write_locked(std::move(boards));
}

}  // namespace nh3::access
