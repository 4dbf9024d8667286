#pragma once
// Live-file fixtures with PC times relative to now, and the dates that name record and view files.
#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace nh3::testsupport {

// Local wall-clock text of a moment: "YYYY-MM-DD<sep>HH:MM:SS".
inline std::string local_time_text(std::chrono::system_clock::time_point t, char sep) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char buf[32];
    std::string format = std::string("%Y-%m-%d") + sep + "%H:%M:%S";
    return std::string(buf, std::strftime(buf, sizeof buf, format.c_str(), &tm));
}

// A local date or date-time by a strftime format ("%Y%m%d", "%Y%m%d_%H%M%S").
inline std::string local_stamp(std::chrono::system_clock::time_point t, const char* format) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char buf[32];
    return std::string(buf, std::strftime(buf, sizeof buf, format, &tm));
}

// One row of a live file, every field as its text in the file.
struct LiveRow {
    std::string t_pc;  // live form, with "T"
    std::string ts_ms = "1";
    std::string freq_hz = "10000";
    std::string r2_ohm = "1000";
    std::string t_c = "21.5";
    std::string rh_pct = "40";
    std::string p_hpa = "1010.25";
    std::string vbat = "3.9";
    std::string soc = "80";
};

// A row taken in `seconds_ago` seconds before now, with device time `ts_ms`.
inline LiveRow row_ago(long long seconds_ago, long long ts_ms) {
    LiveRow r;
    r.t_pc = local_time_text(std::chrono::system_clock::now() - std::chrono::seconds(seconds_ago), 'T');
    r.ts_ms = std::to_string(ts_ms);
    return r;
}

inline const std::string LIVE_HEADER = "t_pc,ts_ms,freq_hz,r2_ohm,t_c,rh_pct,p_hpa,vbat,soc,deviceId,src";

inline std::string live_line(const LiveRow& r, const std::string& id) {
    return r.t_pc + "," + r.ts_ms + "," + r.freq_hz + "," + r.r2_ohm + "," + r.t_c + "," + r.rh_pct + "," + r.p_hpa +
           "," + r.vbat + "," + r.soc + "," + id + ",ws\n";
}

inline std::string live_text(const std::string& id, const std::vector<LiveRow>& rows) {
    std::string text = LIVE_HEADER + "\n";
    for (const LiveRow& r : rows) text += live_line(r, id);
    return text;
}

// The row as a record file writes it when every column keeps the kind of its field text.
inline std::string record_line(const LiveRow& r, const std::string& id) {
    std::string pc = r.t_pc;
    if (pc.size() > 10) pc[10] = ' ';
    return pc + "," + r.ts_ms + "," + r.freq_hz + "," + r.r2_ohm + "," + r.t_c + "," + r.rh_pct + "," + r.p_hpa + "," +
           r.vbat + "," + r.soc + "," + id + "\n";
}

}  // namespace nh3::testsupport
