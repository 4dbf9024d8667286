#include "access/live_tail.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "access/catalogue.hpp"
#include "access/loading.hpp"
#include "access/nh3_column.hpp"
#include "access/parallel_read.hpp"
#include "access/saved_state.hpp"
#include "core/file_descriptor.hpp"
#include "core/live_layout.hpp"
#include "core/log.hpp"
#include "core/replace_file.hpp"

namespace nh3::access {

namespace {

constexpr int READ_ATTEMPTS = 2;
constexpr auto RETRY_PAUSE = std::chrono::milliseconds(30);
// Bytes compared at the file's start and just before the end of what was read.
constexpr std::size_t CHECK_BYTES = 64;
// More new bytes than this are read as a whole file again rather than held at once.
constexpr std::size_t MAX_APPENDED = 16 << 20;
// Rows compared while looking for stored readings during one whole read, before that read takes
// the whole table instead (many repeated readings without PC order).
constexpr std::size_t SCAN_BUDGET = 200'000'000;
// The last bytes appended that a file's state keeps for its subscribers: rows just written are
// handed from memory, without opening the file again for each subscriber.
constexpr std::size_t RECENT_BYTES = 4 << 10;

// ---- Reading a file ------------------------------------------------------------------------------

struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    std::int64_t born_s = 0, born_ns = 0;  // creation time where the file system keeps one
    bool operator==(const Identity&) const = default;
};

Identity identity_of(int fd, const struct stat& st) {
    Identity id{st.st_dev, st.st_ino, 0, 0};
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
        id.born_s = sx.stx_btime.tv_sec;
        id.born_ns = sx.stx_btime.tv_nsec;
    }
    return id;
}

// What the file looked like when a read began: while it looks the same, nothing was written since.
struct Seen {
    bool known = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{}, ctime{};
    bool same(const struct stat& st) const {
        return known && st.st_dev == dev && st.st_ino == ino && st.st_size == size &&
               st.st_mtim.tv_sec == mtime.tv_sec && st.st_mtim.tv_nsec == mtime.tv_nsec &&
               st.st_ctim.tv_sec == ctime.tv_sec && st.st_ctim.tv_nsec == ctime.tv_nsec;
    }
    static Seen of(const struct stat& st) {
        return Seen{true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    }
};

// One live file's state. `update` lets one thread at a time read the file; `guard` is held shared
// by readers and exclusively while the history changes.
struct FileState {
    std::mutex update;
    std::shared_mutex guard;
    std::unique_ptr<History> history;  // null: never read well, or read whole at every call
    bool whole_each_time = false;

    // What was read; only the thread holding `update` touches these.
    bool known = false;
    bool ever_read = false;
    bool replaced = false;  // the last appended read met another file, or fewer bytes
    Identity identity;
    Seen seen;               // the file as the last good read found it before reading
    std::uint64_t used = 0;  // bytes up to the end of the last complete record
    std::string head, tail;  // the first and the last bytes of those

    // What subscribers may read, as of the last good read, under `published`.
    std::mutex published;
    TailEnd shown;
    Identity shown_identity;
    std::unordered_set<std::uint64_t> copies;  // end offsets of rows that repeat an earlier reading
    // The bytes [recent_from, shown.end) of this generation, as read (the last ones appended).
    std::uint64_t recent_from = 0;
    std::string recent;
    // Torn rows the tail skipped: a later read of the same bytes skips them too, even once a quote
    // appended after them would close their field.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> torn;

    // Saving and loading the state (under `update`): whether a saved state was looked for, and
    // what the last save held, so an unchanged state is not written again.
    bool restore_tried = false;
    bool saved = false;
    std::uint64_t saved_used = 0, saved_generation = 0;
    // A whole read under way: its progress in percent, or -1. A read handed to the follower's
    // thread counts as under way from then on.
    std::atomic<int> whole_percent{-1};
};

std::vector<std::pair<std::uint64_t, std::uint64_t>>& torn_found() {
    thread_local std::vector<std::pair<std::uint64_t, std::uint64_t>> found;
    return found;
}

// A reader that notes where each row ends, and the torn rows it skips for the state to publish.
void track_rows(LiveReader& reader, std::vector<std::uint64_t>& ends) {
    reader.row_ends = &ends;
    torn_found().clear();
    reader.bad_rows = &torn_found();
}

std::atomic<void (*)(const std::filesystem::path&)> MOVED_HOOK{nullptr};

std::shared_ptr<const std::vector<std::string>> names_of(const History& h) {
    auto names = std::make_shared<std::vector<std::string>>();
    for (const HeaderColumn& c : h.header) names->push_back(c.name);
    return names;
}

// Makes a good read visible to subscribers and tells the follower when the tail moved.
// `appended`: the bytes a read of what was appended added after the earlier end (none for a
// whole read).
void publish(FileState& s, const std::filesystem::path& file, bool new_generation,
             const std::vector<std::uint64_t>& copies, std::optional<std::string_view> appended = std::nullopt) {
    bool moved = false;
    {
        std::lock_guard lock(s.published);
        if (new_generation) {
            ++s.shown.generation;
            s.copies.clear();
            moved = true;
        }
        const std::size_t added = appended ? appended->size() : 0;
        if (!appended || new_generation || s.recent_from + s.recent.size() != s.used - added) {
            s.recent.clear();
            s.recent_from = s.used - added;
        }
        if (appended) s.recent.append(*appended);
        if (s.recent.size() > RECENT_BYTES) {
            const std::size_t drop = s.recent.size() - RECENT_BYTES;
            s.recent.erase(0, drop);
            s.recent_from += drop;
        }
        moved |= !s.shown.known || s.shown.end != s.used;
        s.shown.known = true;
        s.shown.end = s.used;
        if (s.history && (!s.shown.columns || new_generation)) s.shown.columns = names_of(*s.history);
        s.shown_identity = s.identity;
        s.copies.insert(copies.begin(), copies.end());
        if (new_generation) s.torn.clear();
        for (const auto& span : torn_found()) {
            if (std::find(s.torn.begin(), s.torn.end(), span) == s.torn.end()) s.torn.push_back(span);
        }
    }
    torn_found().clear();
    auto hook = MOVED_HOOK.load();
    if (moved && hook != nullptr) hook(file);
}

std::mutex REGISTRY_LOCK;
std::map<std::string, std::shared_ptr<FileState>>& registry() {
    static auto* r = new std::map<std::string, std::shared_ptr<FileState>>;  // lives until exit
    return *r;
}

std::shared_ptr<FileState> state_of(const std::filesystem::path& file) {
    std::lock_guard lock(REGISTRY_LOCK);
    std::shared_ptr<FileState>& s = registry()[file.string()];
    if (!s) s = std::make_shared<FileState>();
    return s;
}

enum class Outcome { Done, Failed, WholeEachTime };

// The NH3 curve of a live file's board now (kept alive by `set`), or none.
const ammonia::Calibration* board_curve(const std::filesystem::path& file, CalibrationsPtr& set) {
    std::optional<std::string> id = core::device_id_of_live_name(file.filename().string());
    if (!id) return nullptr;
    set = current_calibrations();
    return set ? curve_of(*set, *id) : nullptr;
}

// Replaces the history under the exclusive lock; the old one is freed after it.
void install(FileState& s, std::unique_ptr<History> h) {
    std::unique_ptr<History> old;
    {
        std::unique_lock lock(s.guard);
        old = std::move(s.history);
        s.history = std::move(h);
    }
}

// One attempt at reading the whole file into a new history.
Outcome read_whole_once(FileState& s, const std::filesystem::path& file) {
    core::FileDescriptor opened(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!opened) return Outcome::Failed;
    const int fd = opened.get();
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Outcome::Failed;
    Identity identity = identity_of(fd, st);

    LiveReader reader;
    std::vector<std::uint64_t> ends, copies;
    std::vector<std::size_t> copied;
    reader.coded = true;
    track_rows(reader, ends);
    std::unique_ptr<History> h;
    CalibrationsPtr calibrations;
    const ammonia::Calibration* curve = board_curve(file, calibrations);
    bool whole_each_time = false, take_table = false, room_made = false;
    std::size_t scanned = 0;
    auto names_of = [](const LiveReader& r) {
        std::vector<std::string> names;
        for (const ColumnBuilder& c : r.columns) names.push_back(c.name);
        return names;
    };
    FedFile fed = feed_file_parallel(
        fd, 0, reader,
        [&](LiveReader& r) {
            if (!h) {
                h = make_history(names_of(r));
                if (!h) {
                    whole_each_time = true;
                    return false;
                }
                if (curve != nullptr) h->buckets.curve = *curve;
            }
            copied.clear();
            if (!take_in_rows(*h, r, scanned, &copied) || scanned > SCAN_BUDGET) {
                take_table = true;
                return false;
            }
            for (std::size_t i : copied) copies.push_back(ends[i]);
            if (st.st_size > 0 && s.whole_percent.load() >= 0) {
                s.whole_percent = static_cast<int>(std::min<std::uint64_t>(
                    99, r.consumed * std::uint64_t{100} / static_cast<std::uint64_t>(st.st_size)));
            }
            if (!room_made && r.consumed > 0) {
                // The rows the file holds, from the bytes per row of the first rows.
                room_made = true;
                const auto rows = static_cast<std::size_t>(
                    static_cast<double>(st.st_size) * static_cast<double>(r.rows) / static_cast<double>(r.consumed));
                make_room(*h, rows > r.rows ? rows - r.rows : 0);
            }
            return true;
        },
        CHECK_BYTES);
    if (whole_each_time) return Outcome::WholeEachTime;
    if (take_table) {
        // Rare files (many repeated readings out of PC order): the whole table, reconciled whole.
        LiveReader whole;
        whole.expect_bytes(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)));
        fed = feed_file(fd, 0, whole, nullptr, CHECK_BYTES);
        if (!fed.ok) return Outcome::Failed;
        std::optional<Table> t = whole.finish();
        if (!t) return Outcome::Failed;
        h = history_of_table(*t, curve);
        if (!h) return Outcome::WholeEachTime;
        copies.clear();  // not told apart on this path: every row counts as new
    } else {
        if (!fed.ok || !reader.have_header) return Outcome::Failed;
        if (!h) {
            h = make_history(names_of(reader));
            if (!h) return Outcome::WholeEachTime;
            if (curve != nullptr) h->buckets.curve = *curve;
        }
    }
    fit_history(*h);
    install(s, std::move(h));
    // Another file at the path, or fewer bytes than were followed: a new generation.
    const bool new_generation = s.ever_read && (s.replaced || !(identity == s.identity) || fed.used < s.used);
    s.known = true;
    s.ever_read = true;
    s.replaced = false;
    s.identity = identity;
    s.seen = Seen::of(st);
    s.used = fed.used;
    s.head = fed.head.substr(0, std::min<std::size_t>(fed.used, CHECK_BYTES));
    s.tail = fed.tail;
    publish(s, file, new_generation, copies);
    return Outcome::Done;
}

// Reads only what was appended since the last read. False when the file must be read whole.
bool read_appended(FileState& s, const std::filesystem::path& file) {
    if (!s.known || !s.history) return false;
    // A file untouched since the last read (a poke for a change already read, a look of the page)
    // costs one stat.
    struct stat now {};
    if (::stat(file.c_str(), &now) == 0 && s.seen.same(now)) return true;
    core::FileDescriptor opened(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!opened) return false;
    const int fd = opened.get();
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    if (!(identity_of(fd, st) == s.identity) || static_cast<std::uint64_t>(st.st_size) < s.used) {
        s.replaced = true;  // replaced, deleted and made again, or shrunk
        return false;
    }

    // The bytes at the start, and from just before the end of what was read on to the end.
    std::string head(s.head.size(), '\0');
    if (!s.head.empty() && ::pread(fd, head.data(), head.size(), 0) != static_cast<ssize_t>(head.size())) return false;
    if (head != s.head) {
        s.replaced = true;  // rewritten
        return false;
    }
    const std::uint64_t from = s.used - s.tail.size();
    thread_local std::string bytes;
    struct GiveBack {
        ~GiveBack() {
            if (bytes.capacity() > (4u << 20)) std::string().swap(bytes);
        }
    } give_back;
    bytes.clear();
    std::size_t want = static_cast<std::size_t>(st.st_size) - static_cast<std::size_t>(from) + 4096;
    if (want > MAX_APPENDED) return false;
    bytes.resize(want);
    std::size_t have = 0;
    for (;;) {
        if (have == bytes.size()) {
            if (bytes.size() > MAX_APPENDED) return false;
            bytes.resize(bytes.size() * 2);
        }
        ssize_t n = ::pread(fd, bytes.data() + have, bytes.size() - have, static_cast<off_t>(from + have));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    if (have < s.tail.size() || std::string_view(bytes.data(), s.tail.size()) != s.tail) {
        s.replaced = true;  // rewritten
        return false;
    }
    const char* begin = bytes.data() + s.tail.size();
    const char* end = bytes.data() + have;
    if (begin == end) {  // nothing new
        s.seen = Seen::of(st);
        return true;
    }

    LiveReader reader;
    std::vector<std::uint64_t> ends, copies;
    reader.base = s.used;
    reader.coded = true;
    track_rows(reader, ends);
    {
        std::vector<std::string> names;
        for (const HeaderColumn& c : s.history->header) names.push_back(c.name);
        reader.set_header(names);
    }
    std::size_t used = reader.feed(begin, end, true);
    if (used == LiveReader::FAILED) return false;  // the whole read decides, as it would fail too
    if (reader.rows > 0) {
        std::size_t scanned = 0;
        std::vector<std::size_t> copied;
        bool applied = false;
        {
            std::unique_lock lock(s.guard);
            applied = take_in_rows(*s.history, reader, scanned, &copied);
        }
        for (std::size_t i : copied) copies.push_back(ends[i]);
        if (!applied) {
            s.known = false;  // read whole next
            return false;
        }
    }
    std::string_view consumed(begin, used);
    s.used += used;
    std::string tail = s.tail;
    tail.append(consumed);
    if (tail.size() > CHECK_BYTES) tail.erase(0, tail.size() - CHECK_BYTES);
    s.tail = std::move(tail);
    if (s.head.size() < CHECK_BYTES) {
        std::string all = s.head;
        all.append(consumed.substr(0, CHECK_BYTES));
        s.head = all.substr(0, std::min<std::size_t>(s.used, CHECK_BYTES));
    }
    s.seen = Seen::of(st);
    publish(s, file, false, copies, consumed);
    return true;
}

// ---- The saved state --------------------------------------------------------------------------

std::atomic<bool (*)(const std::filesystem::path&)> DEFER_HOOK{nullptr};
std::atomic<std::uint64_t> DEFER_MIN_BYTES{8u << 20};

std::string curve_text(const ammonia::Calibration* curve) {
    return curve == nullptr ? std::string() : ammonia::calibration_json(*curve).dump();
}

void forget_read(FileState& s) {
    install(s, nullptr);
    s.known = false;
    s.identity = Identity{};
    s.seen = Seen{};
    s.used = 0;
    s.head.clear();
    s.tail.clear();
    std::lock_guard lock(s.published);
    s.copies.clear();
    s.torn.clear();
}

void log_dropped(const std::filesystem::path& file, std::string_view why) {
    core::log_line("STATE", file.filename().string() + ": \u00e9tat sauvegard\u00e9 \u00e9cart\u00e9 (" +
                                std::string(why) + "), lecture compl\u00e8te");
}

// Why a saved tail does not stand for the file open as `fd`, or nothing when it does.
std::optional<std::string> mismatch(const SavedTail& t, int fd, const struct stat& st) {
    const Identity id = identity_of(fd, st);
    if (id.dev != t.dev || id.ino != t.ino || id.born_s != t.born_s || id.born_ns != t.born_ns) {
        return "autre fichier";
    }
    if (static_cast<std::uint64_t>(st.st_size) < t.used) return "fichier plus court";
    if (sample_hash(fd, t.used) != t.samples) return "fichier modifi\u00e9";
    std::string bytes;
    if (t.tail.size() > t.used || !read_exactly(fd, bytes, 0, t.head.size()) || bytes != t.head ||
        !read_exactly(fd, bytes, t.used - t.tail.size(), t.tail.size()) || bytes != t.tail) {
        return "fichier modifi\u00e9";
    }
    return std::nullopt;
}

// Loads the saved state of `file` when it stands for the file as it is, then reads the rows
// appended since. False (the saved state dropped, with a log line) when the file must be read whole.
// `shown`: the page sees its progress (a big file).
bool restore_saved(FileState& s, const std::filesystem::path& file, bool shown) {
    s.restore_tried = true;
    s.whole_percent = shown ? 0 : -1;
    struct Done {
        FileState& s;
        ~Done() { s.whole_percent = -1; }
    } done{s};
    std::optional<SavedState> state;
    std::string why;
    {
        core::FileDescriptor saved(::open(saved_state_path(file).c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st {};
        if (!saved || ::fstat(saved.get(), &st) != 0) return false;  // none saved
        // Read into memory not cleared first: it is written over whole.
        const auto size = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0));
        std::unique_ptr<char[]> bytes = std::make_unique_for_overwrite<char[]>(size);
        if (!read_exactly(saved.get(), bytes.get(), 0, size)) {
            log_dropped(file, "illisible");
            return false;
        }
        state = decode_saved_state(std::string_view(bytes.get(), size), why);
    }
    if (!state) {
        log_dropped(file, why);
        return false;
    }
    const SavedTail& t = state->tail;
    CalibrationsPtr calibrations;
    const ammonia::Calibration* curve = board_curve(file, calibrations);
    core::FileDescriptor opened(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!opened || ::fstat(opened.get(), &st) != 0) return false;  // no live file: nothing to stand for
    std::optional<std::string> wrong = mismatch(t, opened.get(), st);
    if (!wrong && t.kept_limit != kept_rows_limit()) wrong = "autre nombre de lignes gard\u00e9es";
    if (!wrong && t.curve != curve_text(curve)) wrong = "calibration chang\u00e9e";
    if (wrong) {
        log_dropped(file, *wrong);
        return false;
    }

    std::unique_ptr<History> h = std::move(state->history);
    if (curve != nullptr) h->buckets.curve = *curve;
    if (t.used > 0 && static_cast<std::uint64_t>(st.st_size) > t.used) {
        // The readings appended since, from the bytes per row read before the save.
        make_room(*h, static_cast<std::size_t>(static_cast<double>(static_cast<std::uint64_t>(st.st_size) - t.used) *
                                               static_cast<double>(h->parsed_rows) / static_cast<double>(t.used)));
    }
    // The rows appended since the save, taken in as a look at a grown file takes them.
    LiveReader reader;
    std::vector<std::uint64_t> ends, copies;
    std::vector<std::size_t> copied;
    reader.coded = true;
    track_rows(reader, ends);
    {
        std::vector<std::string> names;
        for (const HeaderColumn& c : h->header) names.push_back(c.name);
        reader.set_header(names);
    }
    std::size_t scanned = 0;
    bool in_order = true;
    // Many rows since the save (after a crash, a station stopped for days) are read on every core.
    FedFile fed = feed_file_parallel(
        opened.get(), t.used, reader,
        [&](LiveReader& r) {
            copied.clear();
            in_order = take_in_rows(*h, r, scanned, &copied);
            for (std::size_t i : copied) copies.push_back(ends[i]);
            if (shown && static_cast<std::uint64_t>(st.st_size) > t.used) {
                s.whole_percent = static_cast<int>(std::min<std::uint64_t>(
                    99, r.consumed * std::uint64_t{100} / (static_cast<std::uint64_t>(st.st_size) - t.used)));
            }
            return in_order;
        },
        CHECK_BYTES);
    if (!fed.ok || !in_order) {
        log_dropped(file, in_order ? "lignes ajout\u00e9es illisibles" : "lignes ajout\u00e9es hors d'ordre");
        torn_found().clear();
        return false;
    }
    fit_history(*h);
    install(s, std::move(h));
    s.known = true;
    s.identity = identity_of(opened.get(), st);
    s.seen = Seen{};  // the next look compares the bytes again
    s.used = t.used + fed.used;
    std::string tail = t.tail + fed.tail;
    s.tail = tail.substr(tail.size() - std::min<std::size_t>(tail.size(), CHECK_BYTES));
    if (!read_exactly(opened.get(), s.head, 0,
                      static_cast<std::size_t>(std::min<std::uint64_t>(s.used, CHECK_BYTES)))) {
        forget_read(s);
        return false;
    }
    {
        std::lock_guard lock(s.published);
        s.copies.insert(t.copies.begin(), t.copies.end());
        s.torn = t.torn;
    }
    publish(s, file, false, copies);
    s.ever_read = true;
    s.saved = true;
    s.saved_used = t.used;
    s.saved_generation = 0;
    core::log_line("STATE", file.filename().string() + ": \u00e9tat repris, " + std::to_string(fed.used) +
                                " octets ajout\u00e9s depuis lus");
    return true;
}

// Writes the state of one file when it changed since its last save; false when it could not.
bool save_state(FileState& s, const std::filesystem::path& file) {
    std::string bytes;
    std::uint64_t used = 0, generation = 0;
    {
        std::lock_guard lock(s.update);
        if (!s.known || !s.history || s.whole_each_time || !s.ever_read) return true;  // nothing to save
        SavedTail t;
        {
            std::lock_guard shown(s.published);
            generation = s.shown.generation;
            t.copies.assign(s.copies.begin(), s.copies.end());
            t.torn = s.torn;
        }
        if (s.saved && s.saved_used == s.used && s.saved_generation == generation) return true;
        t.dev = static_cast<std::uint64_t>(s.identity.dev);
        t.ino = static_cast<std::uint64_t>(s.identity.ino);
        t.born_s = s.identity.born_s;
        t.born_ns = s.identity.born_ns;
        t.used = used = s.used;
        t.head = s.head;
        t.tail = s.tail;
        {
            core::FileDescriptor opened(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
            struct stat st {};
            if (!opened || ::fstat(opened.get(), &st) != 0 || !(identity_of(opened.get(), st) == s.identity)) {
                return true;  // replaced since: its state is saved once read again
            }
            std::optional<std::uint64_t> samples = sample_hash(opened.get(), s.used);
            if (!samples) return true;
            t.samples = *samples;
        }
        t.kept_limit = kept_rows_limit();
        const std::optional<ammonia::Calibration>& curve = s.history->buckets.curve;
        t.curve = curve_text(curve ? &*curve : nullptr);
        bytes = encode_saved_state(*s.history, t);
    }
    const std::filesystem::path to = saved_state_path(file);
    std::error_code ec;
    std::filesystem::create_directories(to.parent_path(), ec);
    if (!core::replace_file(to, bytes)) {
        core::log_line("STATE", to.filename().string() + ": impossible \u00e0 \u00e9crire");
        return false;
    }
    std::lock_guard lock(s.update);
    s.saved = true;
    s.saved_used = used;
    s.saved_generation = generation;
    return true;
}

enum class Update { Ready, WholeEachTime, Deferred };

// Hands the read of a file to the thread the hook names; the page sees it under way from now on.
bool defer_read(FileState& s, const std::filesystem::path& file) {
    auto defer = DEFER_HOOK.load();
    if (defer == nullptr || !defer(file)) return false;
    int none = -1;
    s.whole_percent.compare_exchange_strong(none, 0);
    return true;
}

// Brings the state up to date (the caller holds `update`). With `may_defer`, a whole read of a
// big file is handed to the follower's thread instead of being done here.
Update update_locked(FileState& s, const std::filesystem::path& file, bool may_defer) {
    if (s.whole_each_time) return Update::WholeEachTime;
    if (s.history) {
        // NH3 buckets made with another curve are made again from the file.
        CalibrationsPtr calibrations;
        if (!same_curve(s.history->buckets.curve, board_curve(file, calibrations))) s.known = false;
    }
    // Only the read of a big file is shown to the page (and handed to another thread by a view):
    // a small one is done before a page would see it.
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    const bool big = !ec && size >= DEFER_MIN_BYTES.load();
    const bool first = !s.restore_tried && !s.known && !s.ever_read;
    if (first && may_defer && big && defer_read(s, file)) return Update::Deferred;
    try {
        if (first && restore_saved(s, file, big)) return Update::Ready;
    } catch (...) {
        forget_read(s);
        log_dropped(file, "illisible");
    }
    try {
        if (read_appended(s, file)) return Update::Ready;
    } catch (...) {
        s.known = false;
    }
    if (may_defer && big && defer_read(s, file)) return Update::Deferred;
    s.whole_percent = big ? 0 : -1;
    struct Done {
        FileState& s;
        ~Done() { s.whole_percent = -1; }
    } done{s};
    for (int attempt = 0; attempt < READ_ATTEMPTS; ++attempt) {
        Outcome o = Outcome::Failed;
        try {
            o = read_whole_once(s, file);
        } catch (...) {
            o = Outcome::Failed;  // out of memory or the like: a failed attempt
        }
        if (o == Outcome::Done) return Update::Ready;
        if (o == Outcome::WholeEachTime) {
            s.whole_each_time = true;
            s.known = false;
            install(s, nullptr);
            return Update::WholeEachTime;
        }
        std::this_thread::sleep_for(RETRY_PAUSE);
    }
    return Update::Ready;  // the last good state stands
}

// Brings the state up to date; answers whether the file is read whole at every call.
bool bring_up_to_date(FileState& s, const std::filesystem::path& file) {
    std::lock_guard lock(s.update);
    return update_locked(s, file, false) == Update::WholeEachTime;
}

}  // namespace

LiveView live_view(const std::filesystem::path& file, std::string_view device_id) {
    std::shared_ptr<FileState> s = state_of(file);
    LiveView view;
    view.owner = s;
    bool whole = false;
    {
        // While another thread reads the file whole, the view answers at once with what there is.
        std::unique_lock lock(s->update, std::try_to_lock);
        if (!lock.owns_lock() && s->whole_percent.load() < 0) lock.lock();
        if (lock.owns_lock()) whole = update_locked(*s, file, true) == Update::WholeEachTime;
        if (int p = s->whole_percent.load(); p >= 0) view.reading_percent = p;
    }
    if (!whole) {
        view.lock = std::shared_lock(s->guard);
        if (s->history) {
            view.history = s->history.get();
            // The lock keeps the history alive; the state itself lives in the registry.
            return view;
        }
        view.lock = {};
        view.table = empty_table();
        return view;
    }
    // Read whole at every call, as the tolerant read does; a later header may allow a state.
    TablePtr as_read = _read_csv_safe(file);
    view.pc_supplied = as_read->find("t_pc") == nullptr;
    if (!view.pc_supplied) {
        std::vector<std::string> names;
        for (const Column& c : as_read->columns) names.push_back(c.name);
        if (make_history(names)) {
            std::lock_guard lock(s->update);
            s->whole_each_time = false;
        }
    }
    view.table = as_read->rows == 0
                     ? as_read
                     : std::make_shared<const Table>(reconcile_board(*as_read, device_id, kept_rows_limit()));
    return view;
}

LiveStateBytes live_state_bytes() {
    std::vector<std::shared_ptr<FileState>> states;
    {
        std::lock_guard lock(REGISTRY_LOCK);
        for (auto& [path, s] : registry()) states.push_back(s);
    }
    LiveStateBytes out;
    for (auto& s : states) {
        std::shared_lock lock(s->guard);
        if (!s->history) continue;
        out.stored_bytes += s->history->stored_bytes();
        out.stored_rows += s->history->stored();
        out.older_bytes += s->history->older_bytes();
        out.older_rows += s->history->older_rows;
        out.bucket_bytes += s->history->buckets.bytes();
    }
    return out;
}

std::size_t save_live_states(bool catch_up) {
    std::vector<std::pair<std::string, std::shared_ptr<FileState>>> states;
    {
        std::lock_guard lock(REGISTRY_LOCK);
        for (auto& [path, s] : registry()) states.emplace_back(path, s);
    }
    std::size_t failed = 0;
    for (auto& [path, s] : states) {
        try {
            if (catch_up) bring_up_to_date(*s, path);
            if (!save_state(*s, path)) ++failed;
        } catch (const std::exception& e) {
            ++failed;
            core::log_line("STATE", std::filesystem::path(path).filename().string() + ": " + e.what());
        }
    }
    return failed;
}

std::optional<int> whole_read_percent(const std::filesystem::path& file) {
    std::shared_ptr<FileState> s;
    {
        std::lock_guard lock(REGISTRY_LOCK);
        auto it = registry().find(file.string());
        if (it == registry().end()) return std::nullopt;
        s = it->second;
    }
    int p = s->whole_percent.load();
    if (p < 0) return std::nullopt;
    return p;
}

void defer_whole_reads(bool (*defer)(const std::filesystem::path& file), std::uint64_t min_bytes) {
    DEFER_MIN_BYTES.store(min_bytes);
    DEFER_HOOK.store(defer);
}

void forget_live_states() {
    std::lock_guard lock(REGISTRY_LOCK);
    registry().clear();
}

// ---- For the follower and its subscribers --------------------------------------------------------

TailEnd follow_tail(const std::filesystem::path& file) {
    std::shared_ptr<FileState> s = state_of(file);
    bring_up_to_date(*s, file);
    std::lock_guard lock(s->published);
    return s->shown;
}

TailEnd tail_end(const std::filesystem::path& file) {
    std::shared_ptr<FileState> s = state_of(file);
    std::lock_guard lock(s->published);
    return s->shown;
}

namespace {

// The followed file opened for reading, when it is still the one followed.
core::FileDescriptor open_followed(FileState& s, const std::filesystem::path& file, TailEnd& shown) {
    Identity expected;
    {
        std::lock_guard lock(s.published);
        shown = s.shown;
        expected = s.shown_identity;
    }
    core::FileDescriptor opened(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!opened || !shown.known) return core::FileDescriptor();
    struct stat st {};
    if (::fstat(opened.get(), &st) != 0 || !(identity_of(opened.get(), st) == expected)) return core::FileDescriptor();
    return opened;
}

}  // namespace

std::optional<TailRows> read_tail_rows(const std::filesystem::path& file, std::uint64_t generation, std::uint64_t from,
                                       std::size_t max_bytes) {
    std::shared_ptr<FileState> s = state_of(file);
    const std::size_t most = std::max<std::size_t>(max_bytes, 4096);
    TailEnd shown;
    TailRows out;
    out.end = from;
    std::string bytes;
    bool in_memory = false;
    {
        std::lock_guard lock(s->published);
        shown = s->shown;
        if (!shown.known || shown.generation != generation || from > shown.end) return std::nullopt;
        if (from == shown.end) return out;
        // A torn row the tail skipped is skipped here too; a read starting inside one goes on after it.
        for (const auto& [start, stop] : s->torn) {
            if (from >= start && from < stop) {
                out.end = stop;
                return out;
            }
            if (start > from && start < shown.end) shown.end = std::min<std::uint64_t>(shown.end, start);
        }
        // Rows just appended, as the tail read them.
        if (from >= s->recent_from && shown.end <= s->recent_from + s->recent.size() && shown.end - from <= most) {
            bytes.assign(s->recent, static_cast<std::size_t>(from - s->recent_from),
                         static_cast<std::size_t>(shown.end - from));
            in_memory = true;
        }
    }
    core::FileDescriptor opened;
    if (!in_memory) {
        TailEnd opened_shown;
        opened = open_followed(*s, file, opened_shown);
        if (!opened || opened_shown.generation != generation) return std::nullopt;
    }
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(shown.end - from, most));
    for (;;) {
        if (!in_memory && !read_exactly(opened.get(), bytes, from, want)) return std::nullopt;
        const bool to_end = from + want == shown.end;
        LiveReader reader;
        reader.base = from;
        reader.cut_rows = &out.rows;
        if (from > 0 && shown.columns) reader.set_header(*shown.columns);
        std::size_t used = reader.feed(bytes.data(), bytes.data() + bytes.size(), to_end);
        if (used == LiveReader::FAILED) return std::nullopt;
        if (used > 0 || to_end) {
            out.end = from + used;
            break;
        }
        // One record longer than what was read: read more of it.
        out.rows.clear();
        want =
            static_cast<std::size_t>(std::min<std::uint64_t>(shown.end - from, 2 * static_cast<std::uint64_t>(want)));
    }
    std::lock_guard lock(s->published);
    for (CutRow& r : out.rows) r.fresh = r.taken && s->copies.count(r.end) == 0;
    return out;
}

std::optional<std::string> read_tail_bytes(const std::filesystem::path& file, std::uint64_t offset, std::size_t n) {
    core::FileDescriptor opened(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!opened) return std::nullopt;
    struct stat st {};
    if (::fstat(opened.get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) < offset) return std::nullopt;
    std::uint64_t from = offset > n ? offset - n : 0;
    std::string bytes;
    if (offset > from && !read_exactly(opened.get(), bytes, from, static_cast<std::size_t>(offset - from))) {
        return std::nullopt;
    }
    return bytes;
}

std::optional<std::string> read_followed_bytes(const std::filesystem::path& file, std::uint64_t generation,
                                               std::uint64_t offset, std::size_t n) {
    std::shared_ptr<FileState> s = state_of(file);
    TailEnd shown;
    core::FileDescriptor opened = open_followed(*s, file, shown);
    if (!opened || shown.generation != generation || offset > shown.end) return std::nullopt;
    std::uint64_t from = offset > n ? offset - n : 0;
    std::string bytes;
    if (offset > from && !read_exactly(opened.get(), bytes, from, static_cast<std::size_t>(offset - from))) {
        return std::nullopt;
    }
    return bytes;
}

std::uint64_t last_line_end(const std::filesystem::path& file) {
    core::FileDescriptor opened(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!opened) return 0;
    struct stat st {};
    if (::fstat(opened.get(), &st) != 0) return 0;
    auto pos = static_cast<std::uint64_t>(st.st_size);
    std::string buf;
    while (pos > 0) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(pos, 4096));
        if (!read_exactly(opened.get(), buf, pos - n, n)) return 0;
        auto at = buf.rfind('\n');
        if (at != std::string::npos) return pos - n + at + 1;
        pos -= n;
    }
    return 0;
}

void on_tail_moved(void (*hook)(const std::filesystem::path& file)) { MOVED_HOOK.store(hook); }

}  // namespace nh3::access
