#include "access/parallel_read.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/cores.hpp"

namespace nh3::access {

namespace {

std::atomic<std::size_t> PART_BYTES{256u << 10};
// Parts parsed ahead of the one being handed on: bounds the memory of a read.
constexpr std::size_t AHEAD = 4;

// Just after the first line end at or after `at`, before `limit`; `limit` when there is none.
// A few rows are read first (lines are short), more while no line end comes.
std::uint64_t line_start_after(int fd, std::uint64_t at, std::uint64_t limit) {
    std::string bytes;
    std::size_t window = 4 << 10;
    while (at < limit) {
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(limit - at, window));
        if (!read_exactly(fd, bytes, at, n)) return limit;
        auto nl = bytes.find('\n');
        if (nl != std::string::npos) return at + nl + 1;
        at += n;
        window = std::min<std::size_t>(2 * window, 64 << 10);
    }
    return limit;
}

// Just after the last line end in [from, limit); `from` when there is none.
std::uint64_t last_line_start(int fd, std::uint64_t from, std::uint64_t limit) {
    std::string bytes;
    while (limit > from) {
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(limit - from, 64 << 10));
        if (!read_exactly(fd, bytes, limit - n, n)) return from;
        auto nl = bytes.rfind('\n');
        if (nl != std::string::npos) return limit - n + nl + 1;
        limit -= n;
    }
    return from;
}

struct Part {
    std::uint64_t start = 0, end = 0;
    std::string bytes;
    LiveReader reader;
    std::vector<std::uint64_t> ends;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> bad;
    std::size_t used = 0;
    bool read = false;
};

void keep_last(std::string& tail, std::string_view more, std::size_t size) {
    if (more.size() >= size) {
        tail.assign(more.substr(more.size() - size));
        return;
    }
    tail.append(more);
    if (tail.size() > size) tail.erase(0, tail.size() - size);
}

}  // namespace

std::size_t parallel_part_bytes() { return PART_BYTES.load(); }
void set_parallel_part_bytes(std::size_t bytes) { PART_BYTES.store(std::max<std::size_t>(bytes, 64)); }

FedFile feed_file_parallel(int fd, std::uint64_t offset, LiveReader& reader,
                           const std::function<bool(LiveReader&)>& on_rows, std::size_t tail_size) {
    const std::size_t part_bytes = PART_BYTES.load();
    const unsigned workers = std::clamp(core::usable_cores(), 1u, 4u);
    struct stat st {};
    if (workers < 2 || !on_rows || ::fstat(fd, &st) != 0 ||
        static_cast<std::uint64_t>(st.st_size) < offset + 3 * part_bytes) {
        return feed_file(fd, offset, reader, on_rows, tail_size);
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    FedFile out;
    if (reader.consumed == 0) reader.base = offset;

    // The first lines in this thread, on the caller's reader: they hold the header.
    std::uint64_t pos = line_start_after(fd, offset + std::min<std::size_t>(part_bytes, 64 << 10), size);
    {
        std::string bytes;
        if (!read_exactly(fd, bytes, offset, static_cast<std::size_t>(pos - offset))) return out;
        out.head = bytes.substr(0, tail_size);
        std::size_t used = reader.feed(bytes.data(), bytes.data() + bytes.size(), false);
        if (used == LiveReader::FAILED) return out;
        keep_last(out.tail, std::string_view(bytes).substr(0, used), tail_size);
        out.used = used;
        if (used != bytes.size() || !reader.have_header) pos = offset + used;  // read on serially
    }

    // The other parts up to the last line end the file has now, parsed by the workers. Part i
    // runs from the first line start at or after pos + i parts: each part finds its own ends.
    std::uint64_t last = pos;
    std::size_t parts = 0;
    if (reader.have_header && pos == offset + out.used) {
        last = last_line_start(fd, pos, size);
        parts = static_cast<std::size_t>((last - pos + part_bytes - 1) / part_bytes);
    }
    auto cut = [&](std::size_t i) {
        if (i == 0) return pos;
        if (i >= parts) return last;
        return line_start_after(fd, pos + i * part_bytes, last);
    };
    std::vector<std::string> names;
    for (const ColumnBuilder& c : reader.columns) names.push_back(c.name);
    const bool coded = reader.coded;

    std::vector<std::unique_ptr<Part>> slots(parts);
    std::mutex lock;
    std::condition_variable changed;
    std::size_t next_part = 0, handed = 0;
    // Parts handed on, kept with their storage (the strings of their text fields above all) for
    // the parts parsed next, as one reader keeps its storage from piece to piece.
    std::vector<std::unique_ptr<Part>> spare;
    bool quit = false;
    // Part `i` parsed by the calling thread, on a Part of the spare ones when there is one.
    auto parse = [&](std::size_t i) {
        std::unique_ptr<Part> p;
        {
            std::lock_guard l(lock);
            if (!spare.empty()) {
                p = std::move(spare.back());
                spare.pop_back();
            }
        }
        if (!p) p = std::make_unique<Part>();
        p->start = cut(i);
        p->end = cut(i + 1);
        p->read = read_exactly(fd, p->bytes, p->start, static_cast<std::size_t>(p->end - p->start));
        if (p->read) {
            LiveReader& r = p->reader;
            r.coded = coded;
            r.set_header(names);
            r.base = p->start;
            r.consumed = 0;
            r.row_ends = &p->ends;
            r.bad_rows = &p->bad;
            r.expect_bytes(p->bytes.size());
            p->used = r.feed(p->bytes.data(), p->bytes.data() + p->bytes.size(), false);
        }
        std::lock_guard l(lock);
        slots[i] = std::move(p);  // a part is in its slot once parsed
        changed.notify_all();
    };
    std::uint64_t at = pos;  // where the rows handed on so far end
    // Rows are handed on in file order by one thread at a time, whichever finds the next part
    // parsed: most often the one that parsed it, while its rows are still in its cache. The first
    // rows go before any part.
    bool handing = true, ended = false;
    std::exception_ptr failure;
    auto may_take = [&] { return next_part < parts && next_part < handed + AHEAD; };
    auto may_hand = [&] { return !handing && !ended && handed < parts && slots[handed]; };
    // Hands on a parsed part; false when the parallel read ends with it.
    auto hand = [&](Part& p) {
        if (!p.read || p.used == LiveReader::FAILED) return false;  // the serial read decides
        LiveReader& r = p.reader;
        if (reader.bad_rows != nullptr) reader.bad_rows->insert(reader.bad_rows->end(), p.bad.begin(), p.bad.end());
        if (reader.row_ends != nullptr) reader.row_ends->swap(p.ends);
        keep_last(out.tail, std::string_view(p.bytes).substr(0, p.used), tail_size);
        out.used += p.used;
        at = p.start + p.used;
        if (on_rows && r.rows > 0) {
            r.consumed = static_cast<std::size_t>(at - reader.base);  // progress as the caller counts it
            r.row_ends = reader.row_ends;
            if (!on_rows(r)) {
                out.stopped = true;
                return false;
            }
        }
        if (reader.row_ends != nullptr) reader.row_ends->clear();
        if (p.used != p.bytes.size()) return false;  // a record goes on past the part: read on serially
        r.row_ends = &p.ends;
        r.clear_rows();
        p.bad.clear();
        return true;
    };
    // Hands on every part parsed in order from the next one, under `l` held on entry and on return.
    auto hand_ready = [&](std::unique_lock<std::mutex>& l) {
        handing = true;
        while (!ended && handed < parts && slots[handed]) {
            std::unique_ptr<Part> p = std::move(slots[handed]);
            l.unlock();
            bool go_on = false;
            try {
                go_on = hand(*p);
            } catch (...) {
                failure = std::current_exception();  // thrown again in the calling thread
            }
            l.lock();
            ++handed;
            if (go_on) {
                spare.push_back(std::move(p));
            } else {
                ended = true;
            }
            changed.notify_all();
        }
        handing = false;
        changed.notify_all();
    };
    // Under `l`: hands on or parses whatever is ready until `done()`.
    auto share = [&](std::unique_lock<std::mutex>& l, const auto& done) {
        for (;;) {
            changed.wait(l, [&] { return done() || may_take() || may_hand(); });
            if (done()) return;
            if (may_hand()) {
                hand_ready(l);
                continue;
            }
            const std::size_t i = next_part++;
            l.unlock();
            parse(i);
            l.lock();
        }
    };
    auto work = [&] {
        std::unique_lock l(lock);
        share(l, [&] { return quit || ended || (next_part >= parts && !may_hand()); });
    };
    std::vector<std::thread> threads;
    struct Join {
        std::vector<std::thread>& threads;
        std::mutex& lock;
        std::condition_variable& changed;
        bool& quit;
        ~Join() {
            {
                std::lock_guard l(lock);
                quit = true;
            }
            changed.notify_all();
            for (std::thread& t : threads) t.join();
        }
    } join{threads, lock, changed, quit};
    // This thread parses and hands on too: one thread per processor in all.
    for (unsigned w = 0; w + 1 < std::min<std::size_t>(workers, parts); ++w) threads.emplace_back(work);

    // The first rows are handed on while the workers parse.
    if (on_rows && reader.rows > 0) {
        if (!on_rows(reader)) {
            out.stopped = true;
            return out;
        }
        reader.clear_rows();
    }
    {
        std::unique_lock l(lock);
        handing = false;
        share(l, [&] { return ended || handed >= parts; });
        // Every hand-on is over: a thread that hands leaves `handing` set until it is done.
        changed.wait(l, [&] { return !handing; });
    }
    if (failure) std::rethrow_exception(failure);
    if (out.stopped) return out;

    // The rest, one piece after another: what follows a part cut short, the last line, and what
    // was appended meanwhile.
    reader.consumed = static_cast<std::size_t>(at - reader.base);
    FedFile rest = feed_file(fd, at, reader, on_rows, tail_size);
    out.ok = rest.ok;
    out.stopped = rest.stopped;
    out.used += rest.used;
    keep_last(out.tail, rest.tail, tail_size);
    return out;
}

}  // namespace nh3::access
