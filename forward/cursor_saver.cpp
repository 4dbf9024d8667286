/*
 * Takes cursors from the posting thread and writes them to the state folder from its own thread.
 * post puts them in a map keyed by live file; run swaps the whole map out, writes it with the lock
 * released, then merges failures back, so a slow disk does not hold up post. finish asks for one
 * last round and joins the thread.
 */
#include "forward/cursor_saver.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

namespace nh3::forward {

// thread_ is declared last in the class, so the lock, map and flags that run uses exist before it
// starts.
CursorSaver::CursorSaver(std::filesystem::path state, Log log, std::chrono::milliseconds retry)
    : state_(std::move(state)), log_(std::move(log)), retry_(retry), thread_([this] { run(); }) {}

CursorSaver::~CursorSaver() { finish(); }

void CursorSaver::post(const std::string& live_name, Cursor cursor, bool wake) {
    {
        std::lock_guard hold(lock_);
        if (stopping_) return;
        due_.insert_or_assign(live_name, std::move(cursor));
    }
    if (wake) woken_.notify_one();
}

void CursorSaver::wake() { woken_.notify_one(); }

void CursorSaver::finish() {
    {
        std::lock_guard hold(lock_);
        // Lets the destructor call finish again after an explicit call: the thread is already
        // joined by then.
        if (!thread_.joinable()) return;
        stopping_ = true;
    }
    woken_.notify_one();
    thread_.join();
}

bool CursorSaver::idle() const {
    std::lock_guard hold(lock_);
    // While a round is being written its cursors have left due_, so an empty map alone would not
    // mean they are saved.
    return due_.empty() && !writing_;
}

void CursorSaver::report(const std::string& live_name, int err) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard hold(lock_);
    // With writes failing each second from 0 s, this logs at 0 s and again at 60 s.
    if (!failing_ || now - failure_logged_ >= std::chrono::minutes(1)) {
        log_("curseur de " + live_name + " non enregistré dans " + state_.string() + " (" + std::strerror(err) +
             "): nouvel essai chaque seconde");
        failure_logged_ = now;
    }
    failing_ = true;
}

void CursorSaver::run() {
    std::unique_lock hold(lock_);
    while (true) {
        woken_.wait(hold, [&] { return stopping_ || !due_.empty(); });
        // The round taken once the end is asked holds everything handed in before it.
        const bool last_round = stopping_;
        std::map<std::string, Cursor> round;
        round.swap(due_);
        writing_ = true;
        hold.unlock();
        std::map<std::string, Cursor> failed;
        for (auto& [name, cursor] : round) {
            if (save_cursor(state_, name, cursor)) continue;
            // errno is passed on before any other call can overwrite it.
            report(name, errno);
            failed.emplace(name, std::move(cursor));
        }
        hold.lock();
        writing_ = false;
        if (failed.empty() && !round.empty()) failing_ = false;
        // A cursor handed in while the round was written is newer than the one that failed.
        for (auto& [name, cursor] : failed) due_.try_emplace(name, std::move(cursor));
        if (last_round) break;
        // The predicate ignores new posts, so they cannot cut the pause short and make a failing
        // disk be retried faster.
        if (!failed.empty()) woken_.wait_for(hold, retry_, [&] { return stopping_; });
    }
    due_.clear();
}

}  // namespace nh3::forward
