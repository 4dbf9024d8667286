/*
 * Packs a history and its tail position into one checksummed run of bytes, and rebuilds both from
 * it. Writer appends raw values and counted runs; Reader takes them off the front in the same
 * order, so each writing step needs its reading twin at the same place. Encoding leaves room for
 * the preamble and fills it last, once the payload's length and hash are known. Decoding checks
 * the preamble before it parses anything, then checks counts and indices against each other.
 * sample_hash stands apart: it reads through a descriptor it is handed.
 */
#include "access/saved_state.hpp"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <type_traits>

namespace nh3::access {

namespace {

// Exactly eight characters: the encoder copies 8 bytes of it and the decoder compares the first 8.
constexpr std::string_view MAGIC = "NH3STATE";
// Magic, version, payload length, payload checksum.
constexpr std::size_t PREAMBLE = 8 + 4 + 8 + 8;

// Values go out in the machine's own byte order with no padding between them and no tags, so the
// types and their order are the format.
struct Writer {
    std::string out;
    template <typename T>
    void pod(const T& v) {
        static_assert(std::is_trivially_copyable_v<T>);
        out.append(reinterpret_cast<const char*>(&v), sizeof v);
    }
    // Counts are widened to 64 bits, which keeps their stored width apart from that of
    // std::size_t.
    void size(std::size_t n) { pod(static_cast<std::uint64_t>(n)); }
    template <typename T>
    void vec(const T* data, std::size_t n) {
        // The count is in elements, not bytes; the reader multiplies by the same sizeof(T).
        size(n);
        out.append(reinterpret_cast<const char*>(data), n * sizeof(T));
    }
    template <typename T>
    void vec(const std::vector<T>& v, std::size_t from = 0) {
        // `from` must not exceed v.size(), or the unsigned subtraction wraps.
        vec(v.data() + from, v.size() - from);
    }
    void text(std::string_view s) {
        size(s.size());
        out.append(s);
    }
};

// Every read is checked against the bytes left: a short or damaged file fails, never overreads.
struct Reader {
    // What is still unread; it shrinks from the front and does not own the bytes, so they must
    // outlive the reader.
    std::string_view in;
    // Once false it stays false: later pods return zero values and later sizes return 0, so
    // callers may read on and test it at the end.
    bool ok = true;
    template <typename T>
    T pod() {
        static_assert(std::is_trivially_copyable_v<T>);
        T v{};
        if (!ok || in.size() < sizeof v) {
            ok = false;
            return v;
        }
        std::memcpy(&v, in.data(), sizeof v);
        in.remove_prefix(sizeof v);
        return v;
    }
    std::size_t size(std::size_t each = 1) {
        auto n = pod<std::uint64_t>();
        // `each` is the least number of bytes one element takes, so a damaged count is refused
        // before memory is set aside for it. Dividing avoids an overflowing product: with 100
        // bytes left and `each` 16, a count of 6 passes and 7 fails.
        if (!ok || each == 0 || n > in.size() / each) {
            ok = false;
            return 0;
        }
        return static_cast<std::size_t>(n);
    }
    // With room for `room` elements: a column of stored rows gets the room the history keeps.
    template <typename T>
    void vec(std::vector<T>& v, std::size_t room = 0) {
        // The count was checked against sizeof(T), so the copy and remove_prefix below stay inside
        // `in`; after a failure n is 0 and the vector ends up empty.
        std::size_t n = size(sizeof(T));
        v.reserve(std::max(n, room));
        v.resize(n);
        if (n > 0) std::memcpy(static_cast<void*>(v.data()), in.data(), n * sizeof(T));
        in.remove_prefix(n * sizeof(T));
    }
    // The size of the next vector of `each`-byte elements without reading it; 0 when the bytes
    // left cannot hold it.
    std::size_t next_size(std::size_t each) const {
        std::uint64_t n = 0;
        if (ok && in.size() >= sizeof n) std::memcpy(&n, in.data(), sizeof n);
        // The inner min keeps the subtraction from wrapping when fewer than eight bytes are left.
        // With 88 bytes left and 8-byte elements, at most (88 - 8) / 8 = 10 are accepted.
        return n <= (in.size() - std::min(in.size(), sizeof n)) / each ? static_cast<std::size_t>(n) : 0;
    }
    std::string text() {
        std::size_t n = size();
        std::string s(in.substr(0, n));
        in.remove_prefix(n);
        return s;
    }
};

// The order of these writes is the format; a change here needs the same change in read_history and
// a new SAVED_STATE_VERSION.
void write_history(Writer& w, const History& h) {
    w.size(h.header.size());
    for (const HeaderColumn& c : h.header) {
        w.text(c.name);
        w.pod(static_cast<std::uint8_t>(c.role));
        w.size(c.slot);
    }
    w.pod(h.has_ts);
    w.pod(h.has_id);
    w.pod(h.has_src);
    w.size(h.ts_slot);
    w.size(h.parsed_rows);
    // Stored rows from `head` on: the rows let go at the front are not saved.
    w.vec(h.pc, h.head);
    w.vec(h.group, h.head);
    w.vec(h.key, h.head);
    w.size(h.numbers.size());
    for (const NumberColumn& n : h.numbers) {
        // The flag goes first because it tells the reader which of the two vectors follows; the
        // other one is not written.
        w.pod(n.integer);
        if (n.integer) {
            w.vec(n.ints, h.head);
        } else {
            w.vec(n.reals, h.head);
        }
    }
    w.size(h.texts.size());
    for (const TextColumn& t : h.texts) {
        // Codes are cut at `head` but the words are written whole, so the codes keep their meaning
        // without renumbering.
        w.vec(t.codes, h.head);
        w.size(t.words.size());
        for (const std::string& word : t.words) w.text(word);
    }
    w.size(h.undated);
    w.size(h.older_rows);
    w.size(h.groups.size());
    for (const auto& [id, g] : h.groups) {
        w.text(id);
        w.pod(g);
    }
    w.size(h.keys.size());
    for (const KeySet& k : h.keys) {
        // The slots come back at the same positions; nothing is inserted anew on loading.
        w.vec(k.slots);
        w.size(k.count);
        w.pod(k.has_zero);
    }
    // No count of steps is written: the reader loops over the steps of its own History, so both
    // sides must have the same number of them.
    for (const BucketSeries& s : h.buckets.steps) {
        w.pod(s.dropped_before);
        w.size(s.buckets.size());
        for (const Bucket& b : s.buckets) w.pod(b);
    }
}

// Expects a newly made History, since header, groups and buckets are appended to. Mismatches are
// mostly gathered in `fits` and judged at the end, so on false `h` may be partly filled and must
// be dropped.
bool read_history(Reader& r, History& h) {
    // A column takes at least 8 + 1 + 8 = 17 bytes, so a bound of 16 refuses no valid count. The
    // bounds below are built alike: 9 is a flag and a count, 12 a text length and a group number,
    // 17 two counts and a flag.
    std::size_t columns = r.size(16);
    for (std::size_t i = 0; i < columns && r.ok; ++i) {
        HeaderColumn c;
        c.name = r.text();
        auto role = r.pod<std::uint8_t>();
        // Tested before the cast; this relies on Role::Text being the highest value of Role.
        if (role > static_cast<std::uint8_t>(Role::Text)) return false;
        c.role = static_cast<Role>(role);
        c.slot = r.pod<std::uint64_t>();
        h.header.push_back(std::move(c));
    }
    h.has_ts = r.pod<bool>();
    h.has_id = r.pod<bool>();
    h.has_src = r.pod<bool>();
    h.ts_slot = r.pod<std::uint64_t>();
    h.parsed_rows = r.pod<std::uint64_t>();
    // The columns of stored rows, each with the room the history keeps for them.
    const std::size_t room = history_room(r.next_size(sizeof(std::int64_t)));
    // `room` comes from the count in front of this vector, peeked at before it is read. The other
    // row columns must match its length, so one figure serves them all.
    r.vec(h.pc, room);
    r.vec(h.group, room);
    r.vec(h.key, room);
    const std::size_t rows = h.pc.size();
    bool fits = h.group.size() == rows && h.key.size() == rows;
    std::size_t numbers = r.size(9);
    h.numbers.resize(numbers);
    for (NumberColumn& n : h.numbers) {
        n.integer = r.pod<bool>();
        if (n.integer) {
            r.vec(n.ints, room);
            fits &= n.ints.size() == rows;
        } else {
            r.vec(n.reals, room);
            fits &= n.reals.size() == rows;
        }
    }
    std::size_t texts = r.size(16);
    h.texts.resize(texts);
    for (TextColumn& t : h.texts) {
        r.vec(t.codes, room);
        fits &= t.codes.size() == rows;
        std::size_t words = r.size(8);
        // The saved words include entry 0, so whatever a new column starts with has to go first.
        t.words.clear();
        t.index.clear();
        for (std::size_t i = 0; i < words && r.ok; ++i) {
            t.words.push_back(r.text());
            // Entry 0 is kept out of the index, so looking up a word there never yields code 0.
            if (i > 0) t.index.emplace(t.words.back(), static_cast<std::uint32_t>(i));
        }
        for (std::uint32_t c : t.codes) fits &= c < t.words.size();
    }
    h.undated = r.pod<std::uint64_t>();
    h.older_rows = r.pod<std::uint64_t>();
    std::size_t groups = r.size(12);
    for (std::size_t i = 0; i < groups && r.ok; ++i) {
        // Read in a statement of its own: two reads within one argument list could run in either
        // order and swap the fields.
        std::string id = r.text();
        h.groups.emplace(std::move(id), r.pod<std::uint32_t>());
    }
    std::size_t keys = r.size(17);
    h.keys.resize(keys);
    for (KeySet& k : h.keys) {
        r.vec(k.slots);
        k.count = r.pod<std::uint64_t>();
        k.has_zero = r.pod<bool>();
        fits &= k.count <= k.slots.size();
    }
    for (BucketSeries& s : h.buckets.steps) {
        s.dropped_before = r.pod<std::int64_t>();
        std::size_t n = r.size(sizeof(Bucket));
        for (std::size_t i = 0; i < n && r.ok; ++i) s.buckets.push_back(r.pod<Bucket>());
    }
    // Every index the history follows points inside what was read.
    for (const HeaderColumn& c : h.header) {
        // Only Number and Text slots are checked here; other roles pass whatever their slot holds.
        if (c.role == Role::Number) fits &= c.slot < h.numbers.size();
        if (c.role == Role::Text) fits &= c.slot < h.texts.size();
    }
    fits &= !h.has_ts || h.ts_slot < h.numbers.size();
    fits &= h.undated <= rows;
    // Group numbers index `keys`, both per row and in the id map.
    for (std::uint32_t g : h.group) fits &= g < h.keys.size();
    for (const auto& [id, g] : h.groups) fits &= g < h.keys.size();
    return r.ok && fits;
}

}  // namespace

std::optional<std::uint64_t> sample_hash(int fd, std::uint64_t used) {
    constexpr std::uint64_t WINDOWS = 256, WINDOW = 64;
    std::string bytes;
    bytes.reserve(WINDOWS * WINDOW);
    char buffer[WINDOW];
    for (std::uint64_t i = 0; i < WINDOWS && used > 0; ++i) {
        // Starts are used / 256 apart: for 1,000,000 bytes, window 1 starts at 3906 and window 255
        // at 996093. Up to 16,384 bytes the windows touch or overlap and cover everything; beyond
        // that there are gaps between them.
        const std::uint64_t at = used * i / WINDOWS;
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(WINDOW, used - at));
        std::size_t have = 0;
        while (have < n) {
            // pread may return fewer bytes than asked, hence the loop, and it leaves the
            // descriptor's own position alone. A return of 0 means the file ends before `used`.
            ssize_t got = ::pread(fd, buffer + have, n - have, static_cast<off_t>(at + have));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return std::nullopt;
            have += static_cast<std::size_t>(got);
        }
        bytes.append(buffer, n);
    }
    return XXH3_64bits(bytes.data(), bytes.size());
}

// /data/a.csv gives /data/.state/a.state. The folder is not created here.
std::filesystem::path saved_state_path(const std::filesystem::path& live_file) {
    std::filesystem::path name = live_file.filename();
    name.replace_extension(".state");
    return live_file.parent_path() / ".state" / name;
}

std::string encode_saved_state(const History& h, const SavedTail& tail) {
    Writer w;
    w.out.assign(PREAMBLE, '\0');
    w.pod(tail.dev);
    w.pod(tail.ino);
    w.pod(tail.born_s);
    w.pod(tail.born_ns);
    w.pod(tail.used);
    w.pod(tail.samples);
    w.text(tail.head);
    w.text(tail.tail);
    w.vec(tail.copies);
    w.vec(tail.torn);
    w.pod(tail.kept_limit);
    w.text(tail.curve);
    write_history(w, h);
    // A view into w.out: nothing may be appended from here on, as growth could move the bytes.
    const std::string_view payload = std::string_view(w.out).substr(PREAMBLE);
    const std::uint64_t length = payload.size();
    const std::uint64_t sum = XXH3_64bits(payload.data(), payload.size());
    char* p = w.out.data();
    std::memcpy(p, MAGIC.data(), 8);
    std::memcpy(p + 8, &SAVED_STATE_VERSION, 4);
    std::memcpy(p + 12, &length, 8);
    std::memcpy(p + 20, &sum, 8);
    // A member is not moved implicitly on return; without std::move the whole buffer would be
    // copied.
    return std::move(w.out);
}

std::optional<SavedState> decode_saved_state(std::string_view bytes, std::string& why) {
    // The size test comes first, so the fixed-offset reads below stay within the bytes.
    if (bytes.size() < PREAMBLE || bytes.substr(0, 8) != MAGIC) {
        why = "not a saved state";
        return std::nullopt;
    }
    std::uint32_t version = 0;
    std::uint64_t length = 0, sum = 0;
    std::memcpy(&version, bytes.data() + 8, 4);
    std::memcpy(&length, bytes.data() + 12, 8);
    std::memcpy(&sum, bytes.data() + 20, 8);
    // Judged before the checksum and before any parsing, because another version may lay out its
    // payload differently.
    if (version != SAVED_STATE_VERSION) {
        why = "version " + std::to_string(version) + ", expected " + std::to_string(SAVED_STATE_VERSION);
        return std::nullopt;
    }
    const std::string_view payload = bytes.substr(PREAMBLE);
    // The length must match exactly, so extra bytes at the end are refused as well as missing
    // ones.
    if (payload.size() != length || XXH3_64bits(payload.data(), payload.size()) != sum) {
        why = "damaged (length or checksum)";
        return std::nullopt;
    }
    Reader r{payload};
    SavedState out;
    SavedTail& t = out.tail;
    // Same order as in encode_saved_state, where `samples` comes before the two texts.
    t.dev = r.pod<std::uint64_t>();
    t.ino = r.pod<std::uint64_t>();
    t.born_s = r.pod<std::int64_t>();
    t.born_ns = r.pod<std::int64_t>();
    t.used = r.pod<std::uint64_t>();
    t.samples = r.pod<std::uint64_t>();
    t.head = r.text();
    t.tail = r.text();
    r.vec(t.copies);
    r.vec(t.torn);
    t.kept_limit = r.pod<std::uint64_t>();
    t.curve = r.text();
    out.history = std::make_unique<History>();
    // Bytes left over mean that writer and reader disagree about the layout, even though the
    // checksum matched.
    if (!r.ok || !read_history(r, *out.history) || !r.in.empty()) {
        why = "damaged (contents)";
        return std::nullopt;
    }
    return out;
}

}  // namespace nh3::access
