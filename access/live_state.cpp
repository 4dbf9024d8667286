#include "access/live_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <thread>

#include "access/catalogue.hpp"
#include "access/live_reader.hpp"
#include "access/live_tail.hpp"
#include "access/loading.hpp"
#include "access/reading_key.hpp"
#include "access/shaping.hpp"
#include "core/file_descriptor.hpp"
#include "core/settings.hpp"

namespace nh3::access {

namespace {

// Stored rows beyond the board's table: a reading that replaces a stored one with an earlier PC
// time (its copy came back with the clock set back) can then be answered without a whole read.
std::size_t reserve_rows(std::size_t limit) { return std::max<std::size_t>(2, limit / 64); }
// Stored rows let go at the front before their storage is moved down: few at every tick, many
// while a whole file is read (then the storage is made to measure).
constexpr std::size_t FRONT_SLACK = 4096;

std::atomic<std::size_t> KEPT_LIMIT{core::MAX_POINTS};

// ---- The state's storage ------------------------------------------------------------------------

template <typename F>
void for_each_vector(History& h, F&& f) {
    f(h.pc);
    f(h.group);
    f(h.key);
    for (NumberColumn& n : h.numbers) {
        if (n.integer) {
            f(n.ints);
        } else {
            f(n.reals);
        }
    }
    for (TextColumn& t : h.texts) f(t.codes);
}

void reserve_storage(History& h, std::size_t rows) {
    for_each_vector(h, [&](auto& v) { v.reserve(rows); });
}

// After a whole read: the rows let go at the front dropped, and storage to measure for the ticks.
void fit_storage(History& h) {
    const std::size_t room = history_room(h.stored());
    for_each_vector(h, [&](auto& v) {
        if (v.capacity() <= room && h.head == 0) return;
        std::remove_reference_t<decltype(v)> fitted;
        fitted.reserve(room);
        fitted.assign(v.begin() + static_cast<std::ptrdiff_t>(h.head), v.end());
        v.swap(fitted);
    });
    h.head = 0;
    h.front_slack = FRONT_SLACK;
}

// Moves the row just appended at the end to stored position `pos`.
void move_last_to(History& h, std::size_t pos) {
    if (pos + 1 == h.stored()) return;
    for_each_vector(
        h, [&](auto& v) { std::rotate(v.begin() + static_cast<std::ptrdiff_t>(h.head + pos), v.end() - 1, v.end()); });
}

void erase_at(History& h, std::size_t pos) {
    if (h.pc_at(pos) == NO_PC_TIME) --h.undated;
    for_each_vector(h, [&](auto& v) { v.erase(v.begin() + static_cast<std::ptrdiff_t>(h.head + pos)); });
}

void pop_front(History& h) {
    if (h.pc_at(0) == NO_PC_TIME) --h.undated;
    ++h.head;
    ++h.older_rows;
    if (h.head >= h.front_slack) {
        for_each_vector(h, [&](auto& v) { v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(h.head)); });
        h.head = 0;
    }
}

// Word lists that outgrew the stored rows (texts that differ on every row) are made again.
void compact_words(History& h) {
    for (TextColumn& t : h.texts) {
        if (t.words.size() <= 2 * h.stored() + 1024) continue;
        TextColumn fresh;
        fresh.codes.reserve(t.codes.capacity());
        fresh.codes.assign(t.codes.begin(), t.codes.begin() + static_cast<std::ptrdiff_t>(h.head));
        for (std::size_t i = h.head; i < t.codes.size(); ++i) {
            std::uint32_t c = t.codes[i];
            fresh.codes.push_back(c == 0 ? 0 : fresh.code(t.words[c]));
        }
        t = std::move(fresh);
    }
}

// The group of a device id text, made when the id is new.
std::uint32_t group_of(History& h, const std::string& id) {
    auto it = h.groups.find(id);
    if (it != h.groups.end()) return it->second;
    auto g = static_cast<std::uint32_t>(h.keys.size());
    h.groups.emplace(id, g);
    h.keys.emplace_back();
    return g;
}

// ---- Taking in parsed rows -----------------------------------------------------------------------

// The header column of each measurement bucket, or none.
std::array<std::optional<std::size_t>, BUCKET_COLUMNS> bucket_sources(const std::vector<std::string>& names) {
    std::array<std::optional<std::size_t>, BUCKET_COLUMNS> out{};
    for (std::size_t c = 0; c < names.size(); ++c) {
        std::optional<std::size_t> b = bucket_column(names[c]);
        if (b && *b != NH3_BUCKET) out[*b] = c;
    }
    return out;
}

// Readings for the buckets, handed to them in runs in the order they came (many at once cost the
// buckets less). Nothing else reads the buckets while rows are taken in; the run is handed on
// before that ends.
class BucketRun {
public:
    // `rows`: the most readings that may come, one a row (room is made for one run of them at most).
    BucketRun(BoardBuckets& buckets, std::size_t rows) : buckets_(buckets), run_(std::min(rows, SIZE)) {}
    template <typename ValueAt>
    void add(const std::array<std::optional<std::size_t>, BUCKET_COLUMNS>& sources, std::int64_t pc, ValueAt value_at) {
        if (pc == NO_PC_TIME) return;  // no place in time
        BucketReading& r = run_[held_++];
        r.pc = pc;
        r.values.fill(std::numeric_limits<double>::quiet_NaN());
        for (std::size_t k = 0; k < BUCKET_COLUMNS; ++k) {
            if (sources[k]) r.values[k] = value_at(*sources[k]);
        }
        if (held_ == run_.size()) hand_on();
    }
    void hand_on() {
        buckets_.add(std::span(run_).first(held_));
        held_ = 0;
    }

private:
    static constexpr std::size_t SIZE = 1024;
    BoardBuckets& buckets_;
    std::vector<BucketReading> run_;  // the first `held_` are readings not handed on yet
    std::size_t held_ = 0;
};

enum class Applied { Ok, NeedWhole };

// The history of a header, or nothing when the file is read whole at every call.
std::unique_ptr<History> history_for(const std::vector<std::string>& names) {
    auto h = std::make_unique<History>();
    bool has_pc = false;
    for (std::size_t c = 0; c < names.size(); ++c) {
        const std::string& name = names[c];
        for (std::size_t d = 0; d < c; ++d) {
            if (names[d] == name) return nullptr;  // a name twice
        }
        HeaderColumn col{name, Role::Text, 0};
        bool numeric = core::is_number_column(name);
        if (name == "t_pc") {
            col.role = Role::PcTime;
            has_pc = true;
        } else if (name == "deviceId") {
            col.role = Role::DeviceId;
            h->has_id = true;
        } else if (numeric) {
            col.role = Role::Number;
            col.slot = h->numbers.size();
            h->numbers.emplace_back();
            if (name == "ts_ms") {
                h->has_ts = true;
                h->ts_slot = col.slot;
            }
        } else {
            col.slot = h->texts.size();
            h->texts.emplace_back();
            h->has_src |= name == "src";
        }
        h->header.push_back(std::move(col));
    }
    if (!has_pc) return nullptr;  // every load stamps the rows with its own time
    h->keys.emplace_back();       // group 0: rows without a device id
    return h;
}

// The stored position of the reading (group, key), or nothing.
std::optional<std::size_t> find_stored(const History& h, std::uint32_t g, std::uint64_t key, std::size_t& scanned) {
    const std::size_t n = h.stored();
    scanned += n;
    for (std::size_t i = n; i-- > 0;) {
        if (h.key[h.head + i] == key && h.group[h.head + i] == g) return i;
    }
    return std::nullopt;
}

// The batch's codes (device ids, texts) turned into the history's own, each on its first use, so
// that the history meets ids and words in the order a take of one row after another meets them.
constexpr std::uint32_t UNSET = std::numeric_limits<std::uint32_t>::max();

struct BatchCodes {
    const LiveReader& b;
    const ColumnBuilder* ids = nullptr;
    std::vector<std::uint32_t> groups;              // by the batch's device id code
    std::vector<std::vector<std::uint32_t>> texts;  // by header column, by the batch's code

    BatchCodes(const History& h, const LiveReader& batch) : b(batch), texts(h.header.size()) {
        for (std::size_t c = 0; c < h.header.size(); ++c) {
            const ColumnBuilder& bc = b.columns[c];
            if (h.header[c].role == Role::DeviceId) {
                ids = &bc;
                groups.assign(bc.words.size(), UNSET);
                groups[0] = 0;
            } else if (h.header[c].role == Role::Text) {
                texts[c].assign(bc.words.size(), UNSET);
                texts[c][0] = 0;
            }
        }
    }

    std::uint32_t group(History& h, std::size_t r) {
        if (ids == nullptr) return 0;
        std::uint32_t& g = groups[ids->codes[r]];
        if (g == UNSET) g = group_of(h, ids->words[ids->codes[r]]);
        return g;
    }

    std::uint32_t text(History& h, std::size_t c, std::size_t r) {
        const ColumnBuilder& bc = b.columns[c];
        std::uint32_t& code = texts[c][bc.codes[r]];
        if (code == UNSET) code = h.texts[h.header[c].slot].code(bc.words[bc.codes[r]]);
        return code;
    }
};

// Appends the batch's rows `rows` at the end of the storage, in that order.
void append_rows(History& h, BatchCodes& m, const std::size_t* rows, std::size_t n) {
    if (n == 0) return;
    const LiveReader& b = m.b;
    const std::size_t at = h.pc.size();
    h.pc.resize(at + n);
    h.group.resize(at + n);
    h.key.resize(at + n);
    for (std::size_t i = 0; i < n; ++i) {
        h.pc[at + i] = b.pc_times[rows[i]];
        h.group[at + i] = m.group(h, rows[i]);
        h.key[at + i] = b.keys[rows[i]];
    }
    for (std::size_t c = 0; c < h.header.size(); ++c) {
        const HeaderColumn& hc = h.header[c];
        const ColumnBuilder& bc = b.columns[c];
        if (hc.role == Role::Number) {
            NumberColumn& num = h.numbers[hc.slot];
            if (num.integer) {
                num.ints.resize(at + n);
                for (std::size_t i = 0; i < n; ++i) num.ints[at + i] = bc.ints[rows[i]];
            } else {
                num.reals.resize(at + n);
                for (std::size_t i = 0; i < n; ++i)
                    num.reals[at + i] = bc.integer ? static_cast<double>(bc.ints[rows[i]]) : bc.reals[rows[i]];
            }
        } else if (hc.role == Role::Text) {
            std::vector<std::uint32_t>& codes = h.texts[hc.slot].codes;
            codes.resize(at + n);
            for (std::size_t i = 0; i < n; ++i) codes[at + i] = m.text(h, c, rows[i]);
        }
    }
}

// Stores a new reading at its place in PC-time order, or counts it with the older history when it
// stands before every stored row.
Applied insert_reading(History& h, BatchCodes& m, std::size_t r) {
    const std::size_t limit = KEPT_LIMIT.load();
    const std::int64_t pc = m.b.pc_times[r];
    if (h.older_rows > 0 && h.stored() > 0 && pc < h.pc_at(0)) {
        ++h.older_rows;
        return h.stored() < limit ? Applied::NeedWhole : Applied::Ok;
    }
    append_rows(h, m, &r, 1);
    if (pc == NO_PC_TIME) ++h.undated;
    // After the rows with a PC time at or before this one (they stand earlier in the file).
    auto first = h.pc.begin() + static_cast<std::ptrdiff_t>(h.head);
    const auto last = h.pc.end() - 1;
    // Rows come mostly in PC-time order: then the row stays where it is.
    if (last != first && pc < *(last - 1))
        move_last_to(h, static_cast<std::size_t>(std::upper_bound(first, last, pc) - first));
    if (h.stored() > limit + reserve_rows(limit)) pop_front(h);
    return h.older_rows > 0 && h.stored() < limit ? Applied::NeedWhole : Applied::Ok;
}

// New readings that go after every stored row, in file order (the common case), stored at once
// as insert_reading would store them one after another.
struct Appends {
    std::vector<std::size_t> rows;

    // Whether a reading at `pc` would go at the end of the stored rows and the rows waiting here.
    bool goes_last(const History& h, const LiveReader& b, std::int64_t pc) const {
        if (pc == NO_PC_TIME || h.undated > 0) return false;
        if (!rows.empty()) return pc >= b.pc_times[rows.back()];
        return h.stored() == 0 || pc >= h.pc_at(h.stored() - 1);
    }

    Applied store(History& h, BatchCodes& m) {
        const std::size_t n = rows.size();
        if (n == 0) return Applied::Ok;
        const std::size_t limit = KEPT_LIMIT.load();
        const std::size_t most = limit + reserve_rows(limit);
        // One at a time, the first of them would leave too few stored rows beside older ones.
        const bool short_of_rows = h.older_rows > 0 && h.stored() + 1 < limit;
        // Rows beyond `most` are let go at the front: stored rows first, then the first of these.
        const std::size_t over = h.stored() + n > most ? h.stored() + n - most : 0;
        const std::size_t let_go = std::min(over, h.stored());
        for (std::size_t i = 0; i < let_go; ++i) pop_front(h);
        h.older_rows += over - let_go;
        append_rows(h, m, rows.data() + (over - let_go), n - (over - let_go));
        rows.clear();
        return short_of_rows ? Applied::NeedWhole : Applied::Ok;
    }
};

// Takes in the rows of `b`, which follow every row already taken in. NeedWhole when the state
// cannot answer like a whole read any more (it must then be read whole).
Applied apply_rows(History& h, const LiveReader& b, std::size_t& scanned, std::vector<std::size_t>* copies) {
    if (b.rows == 0) return Applied::Ok;
    if (!b.coded) throw std::invalid_argument("rows taken into a history are read coded");
    // Kinds: a numeric column is integer while every field of the file is an integer text. A
    // reading is known by its texts, so a column that turns real names the same readings.
    for (std::size_t c = 0; c < h.header.size(); ++c) {
        const HeaderColumn& hc = h.header[c];
        if (hc.role != Role::Number) continue;
        NumberColumn& n = h.numbers[hc.slot];
        bool batch_integer = b.columns[c].integer;
        if (h.parsed_rows == 0) {
            if (!batch_integer && n.integer) {
                n.reals.reserve(n.ints.capacity());  // the room made for integers
                std::vector<std::int64_t>().swap(n.ints);
            }
            n.integer = batch_integer;
        } else if (n.integer && !batch_integer) {
            n.reals.reserve(n.ints.capacity());
            for (std::int64_t v : n.ints) n.reals.push_back(static_cast<double>(v));
            std::vector<std::int64_t>().swap(n.ints);
            n.integer = false;
        }
    }
    h.parsed_rows += b.rows;

    std::vector<std::string> names;
    for (const HeaderColumn& hc : h.header) names.push_back(hc.name);
    const auto sources = bucket_sources(names);

    BatchCodes m(h, b);
    Appends appends;
    BucketRun run(h.buckets, b.rows);
    Applied result = Applied::Ok;
    auto note = [&](Applied a) {
        if (a == Applied::NeedWhole) result = Applied::NeedWhole;
    };
    for (std::size_t r = 0; r < b.rows; ++r) {
        const std::int64_t pc = b.pc_times[r];
        std::uint32_t g = m.group(h, r);
        const std::uint64_t key = b.keys[r];
        // The slot of a reading a few rows on is fetched while this one is taken in.
        constexpr std::size_t AHEAD = 32;
        if (r + AHEAD < b.rows) h.keys[g].prefetch(b.keys[r + AHEAD]);
        if (!h.keys[g].insert(key)) {
            if (copies != nullptr) copies->push_back(r);
            // A reading seen before: this copy stays only when its PC time is earlier than the
            // kept copy's. Older copies stand before every stored row, so any change among them
            // leaves the stored rows as they are.
            if (appends.goes_last(h, b, pc)) continue;
            note(appends.store(h, m));
            std::size_t dated = h.dated_end();
            if (h.undated == 0 && (dated == 0 || pc >= h.pc_at(dated - 1))) continue;
            std::optional<std::size_t> kept = find_stored(h, g, key, scanned);
            if (!kept || pc >= h.pc_at(*kept)) continue;
            erase_at(h, *kept);
        } else {
            run.add(sources, pc, [&](std::size_t c) {
                const ColumnBuilder& bc = b.columns[c];
                return bc.integer ? static_cast<double>(bc.ints[r]) : bc.reals[r];
            });
        }
        if (appends.goes_last(h, b, pc)) {
            appends.rows.push_back(r);
            continue;
        }
        note(appends.store(h, m));
        note(insert_reading(h, m, r));
    }
    note(appends.store(h, m));
    run.hand_on();
    compact_words(h);
    return result;
}

// A history made from a whole table as read, through the reconciliation of whole tables.
std::unique_ptr<History> history_from_table(const Table& t, const ammonia::Calibration* curve) {
    std::vector<std::string> names;
    for (const Column& c : t.columns) names.push_back(c.name);
    std::unique_ptr<History> h = history_for(names);
    if (h && curve != nullptr) h->buckets.curve = *curve;
    if (!h || t.rows == 0) return h;
    std::vector<std::int64_t> pc;
    std::vector<std::size_t> order = reading_order(t, pc);
    const std::size_t limit = KEPT_LIMIT.load();
    const std::size_t keep = std::min(order.size(), limit + reserve_rows(limit));
    h->parsed_rows = t.rows;
    h->older_rows = order.size() - keep;

    // Device ids and reading keys of every row (a dropped copy has its reading's key).
    const Column* ids = t.find("deviceId");
    const std::vector<std::uint64_t> keys = row_reading_keys(t);
    std::vector<std::uint32_t> groups(t.rows, 0);
    for (std::size_t r = 0; r < t.rows; ++r) {
        if (ids == nullptr || !ids->valid[r]) continue;
        auto it = h->groups.find(ids->text[r]);
        if (it == h->groups.end()) {
            it = h->groups.emplace(ids->text[r], static_cast<std::uint32_t>(h->keys.size())).first;
            h->keys.emplace_back();
        }
        groups[r] = it->second;
    }
    for (std::size_t c = 0; c < h->header.size(); ++c) {
        if (h->header[c].role == Role::Number)
            h->numbers[h->header[c].slot].integer = t.columns[c].kind == Kind::Integer;
    }
    // Buckets take each reading once, at its first row in the file, as rows taken in one by one do.
    const auto sources = bucket_sources(names);
    const Column* pcs = t.find("t_pc");
    BucketRun run(h->buckets, t.rows);
    for (std::size_t r = 0; r < t.rows; ++r) {
        if (!h->keys[groups[r]].insert(keys[r])) continue;
        std::int64_t at = NO_PC_TIME;
        if (pcs != nullptr && pcs->kind == Kind::DateTime && pcs->valid[r]) at = pcs->integer[r];
        if (pcs != nullptr && pcs->kind == Kind::Text && pcs->valid[r])
            at = parse_pc_time_iso(pcs->text[r]).value_or(NO_PC_TIME);
        run.add(sources, at, [&](std::size_t c) { return t.columns[c].as_double(r); });
    }
    run.hand_on();
    reserve_storage(*h, limit + reserve_rows(limit) + FRONT_SLACK);
    for (std::size_t i = order.size() - keep; i < order.size(); ++i) {
        std::size_t r = order[i];
        h->pc.push_back(pc[r]);
        h->group.push_back(groups[r]);
        h->key.push_back(keys[r]);
        if (pc[r] == NO_PC_TIME) ++h->undated;
        for (std::size_t c = 0; c < h->header.size(); ++c) {
            const HeaderColumn& hc = h->header[c];
            const Column& col = t.columns[c];
            if (hc.role == Role::Number) {
                NumberColumn& n = h->numbers[hc.slot];
                if (n.integer) {
                    n.ints.push_back(col.integer[r]);
                } else {
                    n.reals.push_back(col.real[r]);
                }
            } else if (hc.role == Role::Text) {
                TextColumn& tc = h->texts[hc.slot];
                tc.codes.push_back(col.valid[r] ? tc.code(col.text[r]) : 0);
            }
        }
    }
    return h;
}

}  // namespace

// ---- Public ------------------------------------------------------------------------------------

std::unique_ptr<History> make_history(const std::vector<std::string>& names) { return history_for(names); }

void make_room(History& h, std::size_t more_rows) {
    const std::size_t more = more_rows + more_rows / 32;
    if (!h.keys.empty()) {
        KeySet& most = *std::max_element(h.keys.begin(), h.keys.end(),
                                         [](const KeySet& a, const KeySet& b) { return a.count < b.count; });
        most.reserve(most.count + more);
    }
    const std::size_t limit = KEPT_LIMIT.load();
    h.front_slack = limit;
    reserve_storage(h, std::min<std::size_t>(2 * limit + reserve_rows(limit), h.stored() + more + 64));
}

void fit_history(History& h) { fit_storage(h); }

std::size_t history_room(std::size_t stored) {
    const std::size_t limit = KEPT_LIMIT.load();
    return std::max(stored, limit + reserve_rows(limit)) + FRONT_SLACK;
}

bool take_in_rows(History& h, const LiveReader& rows, std::size_t& scanned, std::vector<std::size_t>* copies) {
    return apply_rows(h, rows, scanned, copies) == Applied::Ok;
}

std::unique_ptr<History> history_of_table(const Table& t, const ammonia::Calibration* curve) {
    return history_from_table(t, curve);
}

std::size_t kept_rows_limit() { return KEPT_LIMIT.load(); }

void set_kept_rows_limit(std::size_t rows) {
    KEPT_LIMIT.store(std::max<std::size_t>(rows, 1));
    forget_live_states();
}

// A key starts at its home slot (KeySet::home); a taken slot sends it on to the next one.
bool KeySet::contains(std::uint64_t key) const {
    if (key == 0) return has_zero;
    if (slots.empty()) return false;
    for (std::size_t i = home(key);; i = i + 1 == slots.size() ? 0 : i + 1) {
        if (slots[i] == key) return true;
        if (slots[i] == 0) return false;
    }
}

bool KeySet::insert(std::uint64_t key) {
    if (key == 0) {
        bool added = !has_zero;
        has_zero = true;
        return added;
    }
    // At most 4 keys in 5 slots; the table grows by half, so it holds 10 to 15 bytes per key.
    if ((count + 1) * 5 > slots.size() * 4) reserve(std::max<std::size_t>(12, count + count / 2));
    return place(key);
}

bool KeySet::place(std::uint64_t key) {
    for (std::size_t i = home(key);; i = i + 1 == slots.size() ? 0 : i + 1) {
        if (slots[i] == key) return false;
        if (slots[i] == 0) {
            slots[i] = key;
            ++count;
            return true;
        }
    }
}

void KeySet::reserve(std::size_t keys) {
    const std::size_t want = keys + keys / 4 + 1;  // 4 keys in 5 slots
    if (want <= slots.size()) return;
    std::vector<std::uint64_t> old(want, 0);
    old.swap(slots);
    count = 0;
    for (std::uint64_t k : old) {
        if (k != 0) place(k);
    }
}

std::size_t KeySet::bytes() const { return slots.capacity() * sizeof(std::uint64_t); }

std::uint32_t TextColumn::code(std::string_view text) {
    auto it = index.find(std::string(text));
    if (it != index.end()) return it->second;
    auto c = static_cast<std::uint32_t>(words.size());
    words.emplace_back(text);
    index.emplace(std::string(text), c);
    return c;
}

std::size_t History::shown_first() const {
    std::size_t limit = KEPT_LIMIT.load();
    return stored() > limit ? stored() - limit : 0;
}

std::size_t History::first_at_or_after(std::int64_t start) const {
    auto first = pc.begin() + static_cast<std::ptrdiff_t>(head);
    auto end = first + static_cast<std::ptrdiff_t>(dated_end());
    return static_cast<std::size_t>(std::lower_bound(first, end, start) - first);
}

bool History::device_time_after(std::size_t i, std::int64_t mark) const {
    if (!has_ts) return false;
    const NumberColumn& ts = numbers[ts_slot];
    return ts.integer ? ts.ints[head + i] > mark : real_after_mark(ts.reals[head + i], mark);
}

const NumberColumn* History::number(std::string_view name) const {
    for (const HeaderColumn& c : header) {
        if (c.role == Role::Number && c.name == name) return &numbers[c.slot];
    }
    return nullptr;
}

std::size_t History::stored_bytes() const {
    std::size_t bytes = pc.capacity() * sizeof(std::int64_t) + group.capacity() * sizeof(std::uint32_t) +
                        key.capacity() * sizeof(std::uint64_t);
    for (const NumberColumn& n : numbers) bytes += n.ints.capacity() * 8 + n.reals.capacity() * 8;
    for (const TextColumn& t : texts) {
        bytes += t.codes.capacity() * sizeof(std::uint32_t) + heap_bytes(t.words) + t.index.size() * 64;
    }
    return bytes;
}

std::size_t History::older_bytes() const {
    std::size_t bytes = 0;
    for (const KeySet& k : keys) bytes += k.bytes();
    return bytes;
}

Table history_table(const History& h, std::string_view device_id, const std::vector<std::size_t>& rows) {
    Table out;
    if (h.parsed_rows == 0) {
        // The table as read: the header's columns, numbers real, the rest text.
        for (const HeaderColumn& c : h.header) {
            Column col;
            col.name = c.name;
            col.kind = c.role == Role::Number ? Kind::Real : Kind::Text;
            out.columns.push_back(std::move(col));
        }
        return out;
    }
    const std::size_t n = rows.size();
    out.rows = n;
    out.reading_keys.resize(n);
    for (std::size_t i = 0; i < n; ++i) out.reading_keys[i] = h.key[h.head + rows[i]];
    out.columns.reserve(h.header.size() + 3);
    auto id_column = [&] {
        Column c;
        c.name = "deviceId";
        c.kind = Kind::Text;
        c.text.assign(n, std::string(device_id));
        c.valid.assign(n, 1);
        return c;
    };
    for (const HeaderColumn& hc : h.header) {
        Column c;
        c.name = hc.name;
        switch (hc.role) {
            case Role::PcTime:
                c.kind = Kind::DateTime;
                c.integer.resize(n);
                c.valid.resize(n);
                for (std::size_t i = 0; i < n; ++i) {
                    std::int64_t v = h.pc[h.head + rows[i]];
                    c.valid[i] = v != NO_PC_TIME;
                    c.integer[i] = c.valid[i] ? v : 0;
                }
                break;
            case Role::DeviceId: c = id_column(); break;
            case Role::Number: {
                const NumberColumn& num = h.numbers[hc.slot];
                if (num.integer) {
                    c.kind = Kind::Integer;
                    c.integer.resize(n);
                    for (std::size_t i = 0; i < n; ++i) c.integer[i] = num.ints[h.head + rows[i]];
                } else {
                    c.kind = Kind::Real;
                    c.real.resize(n);
                    for (std::size_t i = 0; i < n; ++i) c.real[i] = num.reals[h.head + rows[i]];
                }
                break;
            }
            case Role::Text: {
                const TextColumn& t = h.texts[hc.slot];
                c.kind = Kind::Text;
                c.text.resize(n);
                c.valid.resize(n);
                for (std::size_t i = 0; i < n; ++i) {
                    std::uint32_t code = t.codes[h.head + rows[i]];
                    c.valid[i] = code != 0;
                    if (code != 0) c.text[i] = t.words[code];
                }
                break;
            }
        }
        out.columns.push_back(std::move(c));
    }
    if (!h.has_ts) out.columns.push_back(missing_column("ts_ms", Kind::Real, n));
    if (!h.has_id) out.columns.push_back(id_column());
    if (!h.has_src) {
        Column c;
        c.name = "src";
        c.kind = Kind::Text;
        c.text.assign(n, "ws");
        c.valid.assign(n, 1);
        out.columns.push_back(std::move(c));
    }
    return out;
}

Table history_table(const History& h, std::string_view device_id, std::size_t first, std::size_t last) {
    std::vector<std::size_t> rows(last > first ? last - first : 0);
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = first + i;
    return history_table(h, device_id, rows);
}

}  // namespace nh3::access
