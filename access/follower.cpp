#include "access/follower.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include "access/catalogue.hpp"
#include "access/live_tail.hpp"
#include "core/cores.hpp"
#include "core/live_growth.hpp"
#include "core/live_layout.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"

namespace nh3::access {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A wait that only a poke or a stop ends (nothing is done when it runs out).
constexpr auto LONG_WAIT = std::chrono::milliseconds(std::chrono::hours(1));
// Bytes read for one take, per row asked for (rows are about 80 bytes).
constexpr std::size_t BYTES_PER_ROW = 160;
constexpr std::size_t PUSH_BATCH_ROWS = 4096;

struct Position {
    bool started = false;
    std::uint64_t generation = 0;
    std::uint64_t offset = 0;
};

}  // namespace

struct Subscription {
    SubscriberOptions options;
    std::mutex lock;
    std::condition_variable changed;
    bool dirty = true;  // a take is due (at the start: whatever the files hold already)
    bool woken = false;
    std::map<std::string, Position, std::less<>> positions;  // by file name
    // Files that moved since this subscriber last looked, in the order they moved: a take looks
    // at these only, however many files are followed.
    std::vector<std::string> due;
    std::unordered_set<std::string> due_names;

    void make_due(const std::string& name) {
        if (due_names.insert(name).second) due.push_back(name);
    }

    // Push style.
    std::atomic<bool> stop{false};
    std::thread thread;
};

namespace {

struct Follower {
    std::mutex lock;
    std::vector<std::string> files;  // followed file names, in the order met
    std::unordered_set<std::string> known;
    std::vector<SubscriptionPtr> subscribers;

    std::mutex thread_lock;
    std::thread thread;
    std::thread watcher;
    int wake_pipe[2] = {-1, -1};
    std::atomic<bool> stop{false};
    std::atomic<bool> running{false};
};

// Lives until exit: the intake and the page may still move tails while the process ends.
Follower& follower() {
    static auto* f = new Follower;
    return *f;
}

fs::path path_of(std::string_view file_name) { return core::settings().DATA_DIR / fs::path(std::string(file_name)); }

void mark_dirty(Subscription& s, const std::string* file = nullptr) {
    {
        std::lock_guard lock(s.lock);
        s.dirty = true;
        if (file != nullptr) s.make_due(*file);
    }
    s.changed.notify_all();
}

// A tail moved (on the follower's thread, or on a page's): its file is followed from now on and
// every subscriber looks.
void tail_moved(const fs::path& file) {
    if (file.parent_path() != core::settings().DATA_DIR) return;  // not a live file of this station
    std::string name = file.filename().string();
    if (!core::device_id_of_live_name(name)) return;
    Follower& F = follower();
    std::vector<SubscriptionPtr> subscribers;
    {
        std::lock_guard lock(F.lock);
        if (F.known.insert(name).second) F.files.push_back(name);
        subscribers = F.subscribers;
    }
    for (const SubscriptionPtr& s : subscribers) mark_dirty(*s, &name);
}

void follow(std::string_view file_name) {
    if (!core::device_id_of_live_name(file_name)) return;
    try {
        follow_tail(path_of(file_name));
    } catch (const std::exception& e) {
        core::log_line("FOLLOW", std::string(file_name) + ": " + e.what());
    }
}

// Files changed by other hands than the intake's (restored, replaced, emptied, copied in) are
// reported by the system, as the intake reports its own appends: nothing is looked at on a timer.
void watch(int stop_fd) {
    int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) return;
    const std::string folder = core::settings().DATA_DIR.string();
    if (::inotify_add_watch(fd, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MOVED_FROM) <
        0) {
        ::close(fd);
        return;
    }
    alignas(inotify_event) char buffer[16384];
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents != 0) break;
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) continue;
        for (char* p = buffer; p < buffer + n;) {
            auto* event = reinterpret_cast<inotify_event*>(p);
            if (event->len > 0) {
                std::string_view name(event->name);
                if (core::device_id_of_live_name(name)) core::live_file_grew(name);
            }
            p += sizeof(inotify_event) + event->len;
        }
    }
    ::close(fd);
}

// A page that meets a file to read whole hands it here and answers at once with the progress.
bool read_on_follower(const fs::path& file) {
    if (file.parent_path() != core::settings().DATA_DIR) return false;
    std::string name = file.filename().string();
    if (!core::device_id_of_live_name(name)) return false;
    core::live_file_grew(name);
    return true;
}

// Files this big are read whole on the follower's thread only.
constexpr std::uint64_t BACKGROUND_READ_BYTES = 4u << 20;

// The files already there, once, on each processor the process may use but one (the page's and
// the intake's, and a whole read cuts a big file into parts for all of them anyway), and on two
// where it has only two: taking up a saved state is mostly work for one thread. At a start every
// board's saved state is taken up (or its file read whole) before its history answers.
void follow_all(const std::vector<std::string>& ids) {
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i = next++; i < ids.size() && !follower().stop.load(); i = next++) {
            follow(core::live_file_name(ids[i]));
        }
    };
    const std::size_t helpers = std::min<std::size_t>({std::max(core::usable_cores(), 3u) - 1, ids.size(), 4});
    std::vector<std::thread> threads;
    for (std::size_t t = 1; t < helpers; ++t) threads.emplace_back(work);
    work();
    for (std::thread& t : threads) t.join();
}

void run() {
    // The files already there, once; afterwards only what the intake says grew.
    follow_all(list_devices());
    if (follower().stop.load()) return;
    while (!follower().stop.load()) {
        for (const std::string& name : core::wait_live_growth(LONG_WAIT)) {
            if (follower().stop.load()) return;
            follow(name);
        }
    }
}

}  // namespace

void start_follower() {
    Follower& F = follower();
    std::lock_guard lock(F.thread_lock);
    if (F.running.load()) return;
    on_tail_moved(tail_moved);
    defer_whole_reads(read_on_follower, BACKGROUND_READ_BYTES);
    core::on_live_file_first_append(follow);
    F.stop = false;
    if (::pipe2(F.wake_pipe, O_CLOEXEC) == 0) {
        int stop_fd = F.wake_pipe[0];
        F.watcher = std::thread([stop_fd] { watch(stop_fd); });
    }
    F.thread = std::thread(run);
    F.running = true;
}

void stop_follower() {
    Follower& F = follower();
    std::lock_guard lock(F.thread_lock);
    if (!F.running.load()) return;
    F.stop = true;
    defer_whole_reads(nullptr, BACKGROUND_READ_BYTES);
    core::on_live_file_first_append(nullptr);
    core::wake_live_growth_waiter();
    F.thread.join();
    if (F.watcher.joinable()) {
        char byte = 0;
        if (::write(F.wake_pipe[1], &byte, 1) < 0) {}
        F.watcher.join();
        ::close(F.wake_pipe[0]);
        ::close(F.wake_pipe[1]);
        F.wake_pipe[0] = F.wake_pipe[1] = -1;
    }
    F.running = false;
    std::lock_guard files(F.lock);
    F.files.clear();
    F.known.clear();
}

bool follower_running() { return follower().running.load(); }

SubscriptionPtr subscribe(SubscriberOptions options) {
    auto s = std::make_shared<Subscription>();
    s->options = std::move(options);
    Follower& F = follower();
    std::lock_guard lock(F.lock);
    for (const std::string& name : F.files) s->make_due(name);  // what the files hold already
    F.subscribers.push_back(s);
    return s;
}

void unsubscribe(const SubscriptionPtr& s) {
    Follower& F = follower();
    std::lock_guard lock(F.lock);
    F.subscribers.erase(std::remove(F.subscribers.begin(), F.subscribers.end(), s), F.subscribers.end());
}

bool wait_for_rows(const SubscriptionPtr& s, std::chrono::milliseconds timeout) {
    std::unique_lock lock(s->lock);
    s->changed.wait_for(lock, timeout, [&] { return s->dirty || s->woken; });
    bool due = s->dirty;
    s->dirty = false;
    s->woken = false;
    return due;
}

void wake(const SubscriptionPtr& s) {
    {
        std::lock_guard lock(s->lock);
        s->woken = true;
    }
    s->changed.notify_all();
}

std::vector<FollowedRows> take_rows(const SubscriptionPtr& s, std::size_t max_rows) {
    std::vector<std::string> files;
    {
        std::lock_guard lock(s->lock);
        files.swap(s->due);
        s->due_names.clear();
    }
    std::vector<FollowedRows> out;
    max_rows = std::max<std::size_t>(max_rows, 1);
    std::size_t rows = 0;
    std::vector<std::string> again;  // files with more to hand than this take held
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string& name = files[i];
        if (rows >= max_rows) {
            again.push_back(name);
            continue;
        }
        const fs::path path = path_of(name);
        TailEnd end = tail_end(path);
        if (!end.known) continue;
        Position at;
        {
            std::lock_guard lock(s->lock);
            at = s->positions[name];
        }
        if (!at.started || at.generation != end.generation) {
            FileStart met{name, core::device_id_of_live_name(name).value_or(""), end.generation, at.started, end.end};
            std::uint64_t offset = s->options.start_at ? s->options.start_at(met) : 0;
            at = Position{true, end.generation, std::min(offset, end.end)};
            std::lock_guard lock(s->lock);
            s->positions[name] = at;
        }
        if (at.offset >= end.end) continue;
        std::optional<TailRows> got = read_tail_rows(path, at.generation, at.offset, (max_rows - rows) * BYTES_PER_ROW);
        if (!got) continue;  // replaced meanwhile: the follower is told and comes back
        // The read is sized in bytes: short rows come more than asked for, and a subscriber may
        // hold no more than it asked (forwarding's window). The rest wait for the next take.
        if (got->rows.size() > max_rows - rows) {
            got->rows.resize(max_rows - rows);
            got->end = got->rows.back().end;
        }
        {
            std::lock_guard lock(s->lock);
            Position& now = s->positions[name];
            // A rewind while the rows were read wins: these rows are handed again after it.
            if (now.generation != at.generation || now.offset != at.offset) continue;
            now.offset = got->end;
        }
        if (got->end < end.end) again.push_back(name);
        if (got->rows.empty()) continue;
        FollowedRows batch;
        batch.file_name = name;
        batch.device_id = core::device_id_of_live_name(name).value_or("");
        batch.generation = at.generation;
        batch.columns = end.columns;
        batch.begin = at.offset;
        batch.end = got->end;
        batch.rows = std::move(got->rows);
        rows += batch.rows.size();
        out.push_back(std::move(batch));
    }
    if (!again.empty()) {
        {
            std::lock_guard lock(s->lock);
            for (const std::string& name : again) s->make_due(name);  // after the files that moved meanwhile
        }
        mark_dirty(*s);  // the next wait returns at once
    }
    return out;
}

void rewind(const SubscriptionPtr& s, std::string_view file_name, std::uint64_t generation, std::uint64_t offset) {
    {
        std::lock_guard lock(s->lock);
        s->positions[std::string(file_name)] = Position{true, generation, offset};
        s->make_due(std::string(file_name));
        s->dirty = true;
    }
    s->changed.notify_all();
}

std::uint64_t rows_after(const std::vector<std::pair<std::string, std::uint64_t>>& positions) {
    std::vector<std::string> files;
    {
        Follower& F = follower();
        std::lock_guard lock(F.lock);
        files = F.files;
    }
    constexpr std::size_t CHUNK = 1 << 20;
    std::uint64_t lines = 0;
    for (const std::string& name : files) {
        std::uint64_t from = 0;
        bool from_start = true;
        for (const auto& [n, offset] : positions) {
            if (n == name) from = offset;
            if (n == name) from_start = offset == 0;
        }
        const fs::path path = path_of(name);
        std::uint64_t end = tail_end(path).end;
        std::uint64_t counted = 0;
        while (from < end) {
            std::uint64_t to = std::min<std::uint64_t>(end, from + CHUNK);
            auto bytes = read_tail_bytes(path, to, static_cast<std::size_t>(to - from));
            if (!bytes) break;
            counted += static_cast<std::uint64_t>(std::count(bytes->begin(), bytes->end(), '\n'));
            from = to;
        }
        if (counted > 0 && tail_end(path).end > 0 && from_start) --counted;  // the header
        lines += counted;
    }
    return lines;
}

SubscriptionPtr run_subscriber(SubscriberOptions options, std::function<void(const FollowedRows&)> on_rows) {
    SubscriptionPtr s = subscribe(std::move(options));
    s->thread = std::thread([s, on_rows = std::move(on_rows)] {
        while (!s->stop.load()) {
            wait_for_rows(s, LONG_WAIT);
            while (!s->stop.load()) {
                std::vector<FollowedRows> batches = take_rows(s, PUSH_BATCH_ROWS);
                if (batches.empty()) break;
                for (const FollowedRows& b : batches) {
                    if (s->stop.load()) break;
                    try {
                        on_rows(b);
                    } catch (const std::exception& e) {
                        core::log_line("FOLLOW", s->options.name + ": " + b.file_name + ": " + e.what());
                    } catch (...) {
                        core::log_line("FOLLOW", s->options.name + ": " + b.file_name + ": erreur inconnue");
                    }
                }
            }
        }
    });
    return s;
}

void stop_subscriber(const SubscriptionPtr& s) {
    if (!s) return;
    s->stop = true;
    wake(s);
    if (s->thread.joinable() && s->thread.get_id() != std::this_thread::get_id()) s->thread.join();
    unsubscribe(s);
}

std::optional<std::string> live_bytes_before(std::string_view file_name, std::uint64_t offset, std::size_t n) {
    return read_tail_bytes(path_of(file_name), offset, n);
}

std::optional<std::string> live_bytes_before(std::string_view file_name, std::uint64_t generation, std::uint64_t offset,
                                             std::size_t n) {
    return read_followed_bytes(path_of(file_name), generation, offset, n);
}

std::uint64_t live_end(std::string_view file_name) { return tail_end(path_of(file_name)).end; }

}  // namespace nh3::access
