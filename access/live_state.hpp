#pragma once
// The history of a live file: its column kinds, the board's latest reconciled rows in compact
// columns, and for older history only the keys of the readings already seen
// (access/reading_key.hpp); rows are taken in as the file tail (live_tail.hpp) reads them, and a
// view of it is answered as a reading table.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "access/buckets.hpp"
#include "access/live_reader.hpp"
#include "access/table.hpp"

namespace nh3::access {

inline constexpr std::int64_t NO_PC_TIME = std::numeric_limits<std::int64_t>::max();  // sorts last

// The rows a board's table keeps (MAX_POINTS). Tests and benches may set fewer; every state is
// then read afresh.
std::size_t kept_rows_limit();
void set_kept_rows_limit(std::size_t rows);

// Reading keys of one device id already seen: an open-addressing table of the 64-bit keys
// (10 to 15 bytes per reading).
struct KeySet {
    std::vector<std::uint64_t> slots;  // 0: an empty slot
    std::size_t count = 0;
    bool has_zero = false;  // the key 0, which no slot can hold
    bool contains(std::uint64_t key) const;
    // False when the key was there already.
    bool insert(std::uint64_t key);
    // A hint that the key is looked at soon. Always inlined: a call to a function that only
    // prefetches counts as a call without effect, which the compiler drops.
    [[gnu::always_inline]] void prefetch(std::uint64_t key) const {
        if (!slots.empty()) __builtin_prefetch(slots.data() + home(key));
    }
    // Room for this many keys without growing.
    void reserve(std::size_t keys);
    std::size_t bytes() const;

private:
    // Keys are hashes, spread evenly over 64 bits: a key's home slot is its place in that range
    // scaled to the table, and a taken slot sends it on to the next one.
    std::size_t home(std::uint64_t key) const {
        __extension__ typedef unsigned __int128 Wide;
        return static_cast<std::size_t>((static_cast<Wide>(key) * slots.size()) >> 64);
    }
    bool place(std::uint64_t key);
};

struct NumberColumn {
    bool integer = true;
    std::vector<std::int64_t> ints;  // while integer
    std::vector<double> reals;       // once real; NaN is missing
    double value(std::size_t i) const { return integer ? static_cast<double>(ints[i]) : reals[i]; }
};

// Texts as codes into a small word list; code 0 is a missing value.
struct TextColumn {
    std::vector<std::uint32_t> codes;
    std::vector<std::string> words{std::string()};
    std::unordered_map<std::string, std::uint32_t> index;
    std::uint32_t code(std::string_view text);
};

enum class Role { PcTime, DeviceId, Number, Text };

struct HeaderColumn {
    std::string name;
    Role role = Role::Text;
    std::size_t slot = 0;  // into numbers or texts
};

// One live file's reconciled history. Stored rows are positions [0, stored()) (physically from
// `head` on), in PC-time order with undated rows last and equal times in file order; the board's
// table is the last kept_rows_limit() of them. Rows before the stored ones are counted and known
// only by their reading keys.
struct History {
    std::vector<HeaderColumn> header;
    bool has_ts = false, has_id = false, has_src = false;
    std::size_t ts_slot = 0;
    std::size_t parsed_rows = 0;  // rows read from the file, before reconciliation

    std::size_t head = 0;
    std::size_t front_slack = 4096;    // rows let go at the front before the storage moves down
    std::vector<std::int64_t> pc;      // NO_PC_TIME when missing
    std::vector<std::uint32_t> group;  // the row's device id in the file
    std::vector<std::uint64_t> key;    // the row's reading key
    std::vector<NumberColumn> numbers;
    std::vector<TextColumn> texts;
    std::size_t undated = 0;  // stored rows without PC time (the last ones)

    std::size_t older_rows = 0;                             // reconciled rows before the stored ones
    std::unordered_map<std::string, std::uint32_t> groups;  // device id texts of the file; 0: missing
    std::vector<KeySet> keys;                               // readings seen, per group
    // Every reading of the file (each once, at the PC time of its first row) in buckets.
    BoardBuckets buckets;

    std::size_t stored() const { return pc.size() - head; }
    std::int64_t pc_at(std::size_t i) const { return pc[head + i]; }
    // The first stored row of the board's table.
    std::size_t shown_first() const;
    std::size_t shown_rows() const { return stored() - shown_first(); }
    // The stored rows [first, dated_end) that have a PC time at or after `start`.
    std::size_t dated_end() const { return stored() - undated; }
    std::size_t first_at_or_after(std::int64_t start) const;

    // Stored row `i`, through these accessors only (the storage moves down as rows are let go):
    // its reading key,
    std::uint64_t key_at(std::size_t i) const { return key[head + i]; }
    // its value in number column `n` (NaN when the file has no such column),
    double value_at(const NumberColumn* n, std::size_t i) const {
        return n == nullptr ? std::numeric_limits<double>::quiet_NaN() : n->value(head + i);
    }
    // and whether its device time is later than a device-time clear mark (a row without one is not).
    bool device_time_after(std::size_t i, std::int64_t mark) const;

    const NumberColumn* number(std::string_view name) const;

    // Heap bytes held, by part.
    std::size_t stored_bytes() const;
    std::size_t older_bytes() const;
};

// A board's table made of stored rows `rows` (ascending positions), as loading answers it: the
// file's columns in header order, PC times as date-times, the id on every row, then the columns a
// live file may lack. A history without rows gives the table as read (the header's columns).
Table history_table(const History& h, std::string_view device_id, const std::vector<std::size_t>& rows);
// The same over the stored rows [first, last).
Table history_table(const History& h, std::string_view device_id, std::size_t first, std::size_t last);

// Building and feeding a history (the file tail does the reading):
// the history of a header, or nothing when such a file is read whole at every call (a header
// without `t_pc`, or with a name twice);
std::unique_ptr<History> make_history(const std::vector<std::string>& names);
// room made at once for about `more_rows` rows still to come while a file is read (the keys of
// its main device id, and stored rows let go at the front in large steps), rather than growing
// step by step; made to measure again by fit_history;
void make_room(History& h, std::size_t more_rows);
// storage to measure once a whole read is done;
void fit_history(History& h);
// the rows of storage a history of `stored` rows is given room for (fit_history leaves such room as it is);
std::size_t history_room(std::size_t stored);
// the rows parsed in `rows` (a reader set `coded`), which follow every row taken in so far: false when the history
// cannot answer like a whole read any more (the file must then be read whole). `copies`, when
// set, receives the positions in `rows` of copies of readings already taken in (sent again);
bool take_in_rows(History& h, const LiveReader& rows, std::size_t& scanned, std::vector<std::size_t>* copies);
// a history made from a whole table as read, or nothing as for make_history; its NH3 buckets
// by `curve` when set.
std::unique_ptr<History> history_of_table(const Table& t, const ammonia::Calibration* curve = nullptr);

}  // namespace nh3::access
