#include "intake/live_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "core/clock.hpp"
#include "core/csv_field.hpp"
#include "core/device_id.hpp"
#include "core/link_state.hpp"
#include "core/live_growth.hpp"
#include "core/live_layout.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"
#include "core/whole_append.hpp"
#include "intake/board_bound.hpp"
#include "intake/row_start.hpp"

namespace nh3::intake {

namespace {

// One lock for every live file: held for the header step and for each append attempt.
std::mutex FILE_LOCK;

constexpr std::string_view LINE_END = "\n";

// Live files whose end this process has made sure of (under FILE_LOCK).
std::unordered_set<std::string> ENDS_CHECKED;

std::size_t live_columns() { return core::LIVE_COLUMNS.size(); }

// Before the first append to a file in this process, a torn last row is closed (see row_start).
// A file that cannot be mended now (it cannot be read or written) is tried again at the next row.
void mend_end_once(const std::filesystem::path& file) {
    std::lock_guard lock(FILE_LOCK);
    if (ENDS_CHECKED.count(file.native()) != 0) return;
    // A file not there yet has no torn row to close and nothing for the follower to read first;
    // asking it anyway would hold every board's append while the follower tries to read it.
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 && errno == ENOENT) {
        ENDS_CHECKED.insert(file.native());
        return;
    }
    core::live_file_first_append(file.filename().string());
    if (end_where_a_row_can_start(file, live_columns())) ENDS_CHECKED.insert(file.native());
}

std::string header_line() {
    std::string header(core::LIVE_HEADER);
    header += LINE_END;
    return header;
}

std::string text_of(const JsonValue& obj, std::string_view key) {
    const JsonValue* v = obj.find(key);
    return v ? field_text(*v) : std::string();
}

}  // namespace

std::string pc_time_iso_now() {
    std::tm tm = core::local_tm(core::now());
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

void _ensure_live_header(const std::filesystem::path& fn) {
    if (!core::ensure_header(fn, header_line(), FILE_LOCK)) {
        throw IntakeError("cannot give " + fn.filename().string() + " its header: " + std::strerror(errno));
    }
}

namespace {

// A data folder removed while the station runs is made again by the next reading; without it
// every board would lose every reading and reconnect in a loop.
bool remake_data_folder(const std::filesystem::path& file) {
    std::error_code ec;
    const std::filesystem::path folder = file.parent_path();
    if (std::filesystem::is_directory(folder, ec)) return false;
    if (!std::filesystem::create_directories(folder, ec) || ec) return false;
    core::log_line("APP", "DATA_DIR=" + folder.string() + " made again");
    return true;
}

}  // namespace

bool _append_live_row(std::string_view deviceId, std::string_view ts_ms, std::string_view freq_hz,
                      std::string_view r2_ohm, std::string_view t_c, std::string_view rh_pct, std::string_view p_hpa,
                      std::string_view vbat, std::string_view soc, std::string_view t_pc_iso,
                      std::string_view src_hint) {
    std::string file_name = core::live_file_name(deviceId);
    bool written = false;
    auto path = core::live_file_path(deviceId);
    // Beyond the bound, a new board's reading is only counted for the log: no file, no line.
    if (path && !board_allowed(deviceId, *path)) return false;
    if (path) {
        mend_end_once(*path);
        std::string row;
        row.reserve(128);
        for (std::string_view field : {t_pc_iso, ts_ms, freq_hz, r2_ohm, t_c, rh_pct, p_hpa, vbat, soc, deviceId}) {
            core::append_csv_field(row, field);
            row += ',';
        }
        core::append_csv_field(row, src_hint);
        row += LINE_END;
        const std::string header = header_line();
        core::AppendOutcome outcome = core::append_whole(*path, header, row, FILE_LOCK);
        if (outcome == core::AppendOutcome::NoHeader && remake_data_folder(*path)) {
            outcome = core::append_whole(*path, header, row, FILE_LOCK);
        }
        if (outcome == core::AppendOutcome::NoHeader) {
            int err = errno;
            throw IntakeError("cannot give " + file_name + " its header: " + std::strerror(err));
        }
        written = outcome == core::AppendOutcome::Written;
        // Whatever the outcome, the follower looks: a failed attempt may have left the file changed.
        core::live_file_grew(file_name);
    }
    // A service's console counts the rows instead (reading_tally); a failure is always told.
    if (written && !core::settings().LOG_READINGS) return written;
    std::string line = file_name;
    line += written ? " OK -> " : " \u00c9CHEC -> ";
    line += deviceId;
    line += " ts=";
    line += ts_ms;
    core::log_line("NET  WRITE", line);
    return written;
}

std::string _write_from_network(const JsonValue& js_dict, std::string_view src_hint) {
    if (!js_dict.is_object()) throw IntakeError("reading is not a JSON object");
    const JsonValue* id = js_dict.find("deviceId");
    std::string device_id = id ? field_text(*id) : std::string("ESP32_UNKNOWN");
    std::string values[8];
    static_assert(core::NUMBER_COLUMNS.size() == 8);
    for (std::size_t i = 0; i < 8; ++i) values[i] = text_of(js_dict, core::NUMBER_COLUMNS[i]);
    std::string t_pc = pc_time_iso_now();
    _append_live_row(device_id, values[0], values[1], values[2], values[3], values[4], values[5], values[6], values[7],
                     t_pc, src_hint);
    core::_mark_net_activity();
    core::_mark_last_nh3();
    return device_id;
}

void hold_live_file_writes() { FILE_LOCK.lock(); }

}  // namespace nh3::intake
