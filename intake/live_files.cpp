#include "intake/live_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "core/clock.hpp"
#include "core/csv_field.hpp"
#include "core/device_id.hpp"
#include "core/link_state.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"

namespace intake {

std::mutex FILE_LOCK;

namespace {

constexpr std::string_view LINE_END = "\n";
constexpr int APPEND_ATTEMPTS = 2;
constexpr auto RETRY_PAUSE = std::chrono::milliseconds(30);

// Writes all bytes to an open file; false on any failure.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool append_once(const std::filesystem::path& file, std::string_view row) {
    std::lock_guard lock(FILE_LOCK);
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = write_all(fd, row);
    if (::close(fd) != 0) ok = false;
    return ok;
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
    std::lock_guard lock(FILE_LOCK);
    struct stat st {};
    if (::stat(fn.c_str(), &st) == 0) {
        if (st.st_size > 0) return;
    } else if (errno != ENOENT) {
        throw IntakeError("cannot test " + fn.filename().string() + ": " + std::strerror(errno));
    }
    int fd = ::open(fn.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw IntakeError("cannot create " + fn.filename().string() + ": " + std::strerror(errno));
    std::string header(LIVE_HEADER);
    header += LINE_END;
    bool ok = write_all(fd, header);
    int saved = errno;
    ::close(fd);
    if (!ok) throw IntakeError("cannot write the header of " + fn.filename().string() + ": " + std::strerror(saved));
}

namespace {

enum class FirstAttempt { Written, WriteFailed, NotOpened };

// The usual case in one hold of the lock: open for appending, give an empty file its header,
// write the row, close. One path look-up instead of two.
FirstAttempt header_and_append(const std::filesystem::path& file, std::string_view row) {
    std::lock_guard lock(FILE_LOCK);
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return FirstAttempt::NotOpened;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size == 0) {
        std::string header(LIVE_HEADER);
        header += LINE_END;
        if (!write_all(fd, header)) {
            int saved = errno;
            ::close(fd);
            throw IntakeError("cannot write the header of " + file.filename().string() + ": " + std::strerror(saved));
        }
    }
    bool ok = write_all(fd, row);
    if (::close(fd) != 0) ok = false;
    return ok ? FirstAttempt::Written : FirstAttempt::WriteFailed;
}

}  // namespace

bool _append_live_row(std::string_view deviceId, std::string_view ts_ms, std::string_view freq_hz,
                      std::string_view r2_ohm, std::string_view t_c, std::string_view rh_pct,
                      std::string_view p_hpa, std::string_view vbat, std::string_view soc,
                      std::string_view t_pc_iso, std::string_view src_hint) {
    std::string file_name = core::live_file_name(deviceId);
    bool written = false;
    if (auto path = core::live_file_path(deviceId)) {
        std::string row;
        row.reserve(128);
        for (std::string_view field : {t_pc_iso, ts_ms, freq_hz, r2_ohm, t_c, rh_pct, p_hpa, vbat, soc, deviceId}) {
            core::append_csv_field(row, field);
            row += ',';
        }
        core::append_csv_field(row, src_hint);
        row += LINE_END;
        int attempts_left = APPEND_ATTEMPTS;
        switch (header_and_append(*path, row)) {
            case FirstAttempt::Written:
                written = true;
                break;
            case FirstAttempt::WriteFailed:
                --attempts_left;
                std::this_thread::sleep_for(RETRY_PAUSE);
                break;
            case FirstAttempt::NotOpened:
                // Could not even open it: take the careful way, header step first (which fails
                // the call when the file can be neither tested nor created).
                _ensure_live_header(*path);
                break;
        }
        for (; attempts_left > 0 && !written; --attempts_left) {
            written = append_once(*path, row);
            if (!written) std::this_thread::sleep_for(RETRY_PAUSE);
        }
    }
    std::string line = file_name;
    line += written ? " OK -> " : " \u00c9CHEC -> ";
    line += deviceId;
    line += " ts=";
    line += ts_ms;
    core::log_line("NET  WRITE", line);
    return written;
}

void _write_from_network(const JsonValue& js_dict, std::string_view src_hint) {
    if (!js_dict.is_object()) throw IntakeError("reading is not a JSON object");
    const JsonValue* id = js_dict.find("deviceId");
    std::string device_id = id ? field_text(*id) : std::string("ESP32_UNKNOWN");
    std::string values[8];
    const char* keys[8] = {"ts_ms", "freq_hz", "r2_ohm", "t_c", "rh_pct", "p_hpa", "vbat", "soc"};
    for (int i = 0; i < 8; ++i) values[i] = text_of(js_dict, keys[i]);
    std::string t_pc = pc_time_iso_now();
    _append_live_row(device_id, values[0], values[1], values[2], values[3], values[4], values[5], values[6],
                     values[7], t_pc, src_hint);
    core::_mark_net_activity();
    core::_mark_last_nh3();
}

}  // namespace intake
