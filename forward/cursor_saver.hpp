#pragma once
// Writes forwarding's cursors on a thread of its own. Each cursor is written through to the disk,
// and with many boards a round of them takes long enough to hold the rows if the sending thread
// wrote them itself. Only cursors of acknowledged rows are handed in, so writing one later keeps
// the promise; a cursor handed for a file replaces the one still waiting for it, so each file's
// cursors reach the disk in the order they were handed.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "forward/cursor_store.hpp"

namespace nh3::forward {

class CursorSaver {
public:
    using Log = std::function<void(const std::string&)>;

    // `log` says when a cursor cannot be written, once a minute while writes fail; a cursor that
    // failed is tried again every `retry` until it is written or replaced.
    CursorSaver(std::filesystem::path state, Log log, std::chrono::milliseconds retry = std::chrono::seconds(1));
    ~CursorSaver();
    CursorSaver(const CursorSaver&) = delete;
    CursorSaver& operator=(const CursorSaver&) = delete;

    // Queues the cursor of the live file `live_name`; `wake` says the thread may start on what is
    // queued (one wake-up for a round of cursors).
    void post(const std::string& live_name, Cursor cursor, bool wake = true);
    void wake();
    // Writes what is queued (each once more if it fails) and ends the thread. Posts after it are
    // dropped.
    void finish();
    // Whether every cursor handed in so far is on the disk.
    bool idle() const;

private:
    void run();
    void report(const std::string& live_name, int err);

    const std::filesystem::path state_;
    const Log log_;
    const std::chrono::milliseconds retry_;
    mutable std::mutex lock_;
    std::condition_variable woken_;
    std::map<std::string, Cursor> due_;  // by live file name; the latest cursor handed for each
    bool writing_ = false;
    bool stopping_ = false;
    bool failing_ = false;
    std::chrono::steady_clock::time_point failure_logged_{};
    std::thread thread_;
};

}  // namespace nh3::forward
