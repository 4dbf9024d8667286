#include "core/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace nh3::core {

namespace {

void write_whole(int fd, const std::string& bytes) {
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // a closed console loses the line, never the station
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
}

struct LogQueue {
    std::mutex mutex;
    std::condition_variable has_lines;  // the writer waits for lines
    std::condition_variable drained;    // flush_log waits for an empty queue
    std::deque<std::string> lines;
    std::size_t bytes = 0;
    std::size_t dropped = 0;
    bool writing = false;  // the writer holds lines taken off the queue
    bool started = false;
};

// Never destroyed: the writer thread may still run while the process ends.
LogQueue& queue() {
    static LogQueue* q = new LogQueue;
    return *q;
}

std::string lost_lines_line(std::size_t n) { return "[APP] " + std::to_string(n) + " lignes de journal perdues\n"; }

void writer_loop() {
    LogQueue& q = queue();
    std::string batch;
    std::unique_lock lock(q.mutex);
    while (true) {
        q.has_lines.wait(lock, [&] { return !q.lines.empty() || q.dropped > 0; });
        // Take what is there in one go and write it outside the lock.
        batch.clear();
        while (!q.lines.empty()) {
            batch += q.lines.front();
            q.lines.pop_front();
        }
        q.bytes = 0;
        // Lines dropped so far came after those of the batch and before any queued later: the
        // count follows the batch, in their place, as soon as the console takes it.
        if (q.dropped > 0) {
            batch += lost_lines_line(q.dropped);
            q.dropped = 0;
        }
        q.writing = true;
        lock.unlock();
        write_whole(STDOUT_FILENO, batch);
        lock.lock();
        q.writing = false;
        if (q.lines.empty()) q.drained.notify_all();
        if (batch.capacity() > 1024 * 1024) std::string().swap(batch);
    }
}

}  // namespace

void log_line(std::string_view tag, std::string_view text) {
    std::string line;
    line.reserve(tag.size() + text.size() + 4);
    line += '[';
    line += tag;
    line += "] ";
    line += text;
    line += '\n';

    LogQueue& q = queue();
    std::lock_guard lock(q.mutex);
    if (!q.started) {
        q.started = true;
        try {
            std::thread(writer_loop).detach();
            // A program that returns from main (or calls exit) still gets its last lines out.
            std::atexit([] { flush_log(); });
        } catch (const std::exception&) {
            // No thread to spare: this line and the next ones are written here, as they come.
            q.started = false;
            write_whole(STDOUT_FILENO, line);
            return;
        }
    }
    if (q.lines.size() >= LOG_QUEUE_LINES || q.bytes + line.size() > LOG_QUEUE_BYTES) {
        ++q.dropped;
        return;
    }
    q.bytes += line.size();
    q.lines.push_back(std::move(line));
    q.has_lines.notify_one();
}

bool flush_log(std::chrono::milliseconds timeout) {
    LogQueue& q = queue();
    std::unique_lock lock(q.mutex);
    if (!q.started) return true;
    return q.drained.wait_for(lock, timeout, [&] { return q.lines.empty() && q.dropped == 0 && !q.writing; });
}

void report_error(std::string_view text) {
    std::string line(text);
    line += '\n';
    write_whole(STDERR_FILENO, line);
}

}  // namespace nh3::core
