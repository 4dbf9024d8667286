#pragma once
// The live-file reader: tolerant CSV text of live files into column builders, fed in pieces.
// Used by the whole-file read (one table) and by the per-file live state (new rows only).
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "access/reading_key.hpp"
#include "access/storage_pool.hpp"
#include "access/table.hpp"
#include "core/live_layout.hpp"
#include "core/utf8.hpp"

namespace nh3::access {

// Whether a field's whole text is a missing marker (the empty text, "None", "nan", NA, ...).
bool is_missing_marker(std::string_view f);

enum class NumberText { Integer, Real, Missing };

// A field of a numeric column: an integer text (64-bit), a decimal text, an infinity, or missing
// (a missing marker, or any other text: the board sent something that is not a number).
NumberText read_number(std::string_view f, std::int64_t& iv, double& dv);

// Where the commas, LFs, CRs and double quotes are among the next bytes from `s` (16 at most, fewer
// near `end`): bit i set for s[i]. `scanned` is how many bytes the bits cover (0 at `end`).
struct SpecialMask {
    std::uint32_t bits = 0;
    std::size_t scanned = 0;
};
SpecialMask special_mask(const char* s, const char* end);

// PC times of rows read one after another, as parse_pc_time_iso reads them: rows of one day share
// their date, so a text whose date is the last one's has only its time of day read.
struct PcTimeReader {
    static constexpr std::size_t DATE = 10;  // "YYYY-MM-DD"
    std::array<char, DATE> day{};
    DateTime day_start = 0;
    bool known = false;

    std::optional<DateTime> read(std::string_view f) {
        if (known && f.size() > DATE && std::memcmp(f.data(), day.data(), DATE) == 0) {
            const std::optional<std::int64_t> time = pc_time_of_day(f);
            if (!time) return std::nullopt;
            return day_start + *time;
        }
        const std::optional<DateTime> v = parse_pc_time_iso(f);
        if (v) {
            std::memcpy(day.data(), f.data(), DATE);
            day_start = *v - *pc_time_of_day(f);
            known = true;
        }
        return v;
    }
};

// A column while its file is read. A numeric column stays integer until a field says otherwise.
// `text` may hold strings of an earlier table beyond `n_text`: they are overwritten in place.
// A coded text column (rows read for a history) holds a code per row into `words` instead.
struct ColumnBuilder {
    std::string name;
    bool numeric = false;
    bool integer = true;
    std::vector<std::int64_t> ints;
    std::vector<double> reals;
    std::vector<std::string> text;
    std::size_t n_text = 0;
    std::vector<std::uint8_t> valid;

    enum class Held { Values, Codes, Nothing };
    Held held = Held::Values;
    std::vector<std::uint32_t> codes;  // 0: missing
    struct TextHash {
        using is_transparent = void;  // looked up by views, without a string made
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::vector<std::string> words{std::string()};  // by code, from 1 on in the order met
    std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> word_codes;
    std::uint32_t last_code = 0;

    void add_code(std::string_view f) {
        if (is_missing_marker(f)) {
            codes.push_back(0);
            return;
        }
        // Most text columns hold the same text row after row.
        if (last_code != 0 && words[last_code] == f) {
            codes.push_back(last_code);
            return;
        }
        auto it = word_codes.find(f);
        if (it == word_codes.end()) {
            auto code = static_cast<std::uint32_t>(words.size());
            words.emplace_back(f);
            it = word_codes.emplace(std::string(f), code).first;
        }
        last_code = it->second;
        codes.push_back(last_code);
    }

    void clear_codes() {
        codes.clear();
        words.resize(1);
        word_codes.clear();
        last_code = 0;
    }

    template <typename T, typename Take>
    static void refill(std::vector<T>& v, Take take, std::size_t n) {
        std::vector<T> spare = take(n);
        if (spare.capacity() < n) {
            v.reserve(n);
            return;
        }
        spare.assign(v.begin(), v.end());
        v.swap(spare);
    }

    // Room for about n rows, from kept storage when there is some.
    void reserve(std::size_t n) {
        if (held == Held::Nothing) return;
        if (held == Held::Codes) {
            codes.reserve(n);
            return;
        }
        if (!numeric) {
            std::vector<std::string> spare = pool::take_text(n);
            if (spare.capacity() >= n) {
                for (std::size_t i = 0; i < n_text; ++i) {
                    if (i < spare.size()) {
                        spare[i].swap(text[i]);
                    } else {
                        spare.push_back(std::move(text[i]));
                    }
                }
                text.swap(spare);
            } else {
                text.reserve(n);
            }
            refill(valid, pool::take_flags, n);
        } else if (integer) {
            refill(ints, pool::take_ints, n);
        } else {
            refill(reals, pool::take_reals, n);
        }
    }

    void to_real() {
        integer = false;
        reals.reserve(std::max(ints.capacity(), ints.size() + 1));
        for (std::int64_t v : ints) reals.push_back(static_cast<double>(v));
        std::vector<std::int64_t>().swap(ints);
    }

    void add_text(std::string_view f, bool present) {
        if (n_text < text.size()) {
            if (present) {
                text[n_text].assign(f);
            } else {
                text[n_text].clear();
            }
        } else if (present) {
            text.emplace_back(f);
        } else {
            text.emplace_back();
        }
        ++n_text;
        valid.push_back(present ? 1 : 0);
    }

    void add(std::string_view f) {
        if (held != Held::Values) {
            if (held == Held::Codes) add_code(f);
            return;
        }
        if (!numeric) {
            add_text(f, !is_missing_marker(f));
            return;
        }
        std::int64_t iv = 0;
        double dv = 0;
        switch (read_number(f, iv, dv)) {
            case NumberText::Integer:
                if (integer) {
                    ints.push_back(iv);
                } else {
                    reals.push_back(static_cast<double>(iv));
                }
                break;
            case NumberText::Real:
                if (integer) to_real();
                reals.push_back(dv);
                break;
            case NumberText::Missing: add_missing(); break;
        }
    }

    void add_missing() {
        if (held != Held::Values) {
            if (held == Held::Codes) codes.push_back(0);
            return;
        }
        if (!numeric) {
            add_text({}, false);
            return;
        }
        if (integer) to_real();
        reals.push_back(std::numeric_limits<double>::quiet_NaN());
    }

    Column finish(std::size_t rows) {
        Column c;
        c.name = std::move(name);
        if (!numeric) {
            c.kind = Kind::Text;
            text.resize(n_text);
            c.text = std::move(text);
            c.valid = std::move(valid);
        } else if (integer && rows > 0) {
            c.kind = Kind::Integer;
            c.integer = std::move(ints);
        } else {
            // A column without any field, or with a missing one, is real.
            c.kind = Kind::Real;
            if (integer) to_real();
            c.real = std::move(reals);
        }
        return c;
    }
};

// One record after the header as cut from the file: where it ends, and its field texts.
struct CutRow {
    std::uint64_t end = 0;            // file offset just past its line end
    std::vector<std::string> fields;  // at most one more than the header's
    std::size_t field_count = 0;      // fields on the line
    bool taken = true;                // false: more fields than the header, not a row of the table
    bool fresh = true;                // set by the file tail: false for a copy of an earlier reading
};

// Parses live-file text fed in pieces. feed() takes the complete records of a piece and answers
// how many bytes it used; the caller keeps the rest and feeds it again with more text.
struct LiveReader {
    static constexpr std::size_t FAILED = static_cast<std::size_t>(-1);

    std::vector<ColumnBuilder> columns;
    bool have_header = false;
    std::size_t rows = 0;
    std::size_t expected = 0;  // bytes the whole text is expected to hold, for reserving
    std::size_t consumed = 0;  // bytes used so far
    bool reserved = false;
    std::vector<std::string_view> fields;
    std::size_t field_count = 0;
    std::deque<std::string> unescaped;  // text of quoted fields that held doubled quotes
    std::size_t unescaped_used = 0;
    // The file offset of the first byte fed; with it, when set, `row_ends` receives the end of
    // each row taken into the columns and `cut_rows` each record after the header as cut.
    std::uint64_t base = 0;
    std::vector<std::uint64_t>* row_ends = nullptr;
    std::vector<CutRow>* cut_rows = nullptr;
    // When set, the spans [start, end) of torn rows skipped (a quoted field never closed).
    std::vector<std::pair<std::uint64_t, std::uint64_t>>* bad_rows = nullptr;
    // Each row's reading key, taken from its texts as read; the fields it is made of (NO_FIELD
    // when the header lacks the column).
    static constexpr std::size_t NO_FIELD = static_cast<std::size_t>(-1);
    std::vector<std::uint64_t> keys;
    std::array<std::size_t, 8> key_fields{};
    std::size_t pc_field = NO_FIELD;
    // Rows read for a history (set before the header is known): each row's PC time read from
    // its text here (NO_TIME when missing or not a time), text columns as codes, and no text
    // kept of the PC time. Such a reader is not finished into a table.
    static constexpr std::int64_t NO_TIME = std::numeric_limits<std::int64_t>::max();
    bool coded = false;
    std::vector<std::int64_t> pc_times;
    PcTimeReader pc_time_reader;

    void expect_bytes(std::size_t n) { expected = n; }

    // Reading on from a record boundary of a file whose header is already known.
    void set_header(const std::vector<std::string>& names) {
        fields.resize(names.size());
        field_count = names.size();
        for (std::size_t c = 0; c < names.size(); ++c) fields[c] = names[c];
        header_from_fields();
    }

    // Forgets the rows taken so far, keeping the columns, their storage and kept strings; the
    // numeric kinds start again, so they are those of the rows that follow.
    void clear_rows() {
        rows = 0;
        if (row_ends != nullptr) row_ends->clear();
        if (cut_rows != nullptr) cut_rows->clear();
        keys.clear();
        pc_times.clear();
        for (ColumnBuilder& c : columns) {
            c.integer = true;
            c.ints.clear();
            c.reals.clear();
            c.n_text = 0;
            c.valid.clear();
            c.clear_codes();
        }
    }

    void header_from_fields() {
        have_header = true;
        columns.resize(field_count);
        for (std::size_t c = 0; c < field_count; ++c) {
            columns[c].name = std::string(fields[c]);
            columns[c].numeric = core::is_number_column(fields[c]);
        }
        // A name twice: its first column counts.
        key_fields.fill(NO_FIELD);
        pc_field = NO_FIELD;
        for (std::size_t c = field_count; c-- > 0;) {
            if (fields[c] == "t_pc") pc_field = c;
            for (std::size_t i = 0; i < key_fields.size(); ++i) {
                if (fields[c] == core::NUMBER_COLUMNS[i]) key_fields[i] = c;
            }
        }
        for (std::size_t c = 0; c < field_count; ++c) {
            ColumnBuilder& col = columns[c];
            col.held = !coded || col.numeric ? ColumnBuilder::Held::Values
                       : c == pc_field       ? ColumnBuilder::Held::Nothing
                                             : ColumnBuilder::Held::Codes;
        }
    }

    std::string_view field_or_empty(std::size_t c) const { return c < field_count ? fields[c] : std::string_view(); }

    std::string_view key_text(std::size_t i) const {
        return key_fields[i] != NO_FIELD ? field_or_empty(key_fields[i]) : std::string_view();
    }

    std::uint64_t row_key() const {
        // Built whole in place: clearing the texts first costs as much as the rest of the row.
        const bool device_time = key_fields[0] != NO_FIELD &&
                                 (columns[key_fields[0]].integer || !std::isnan(columns[key_fields[0]].reals.back()));
        const ReadingTexts texts{
            {key_text(0), key_text(1), key_text(2), key_text(3), key_text(4), key_text(5), key_text(6), key_text(7)},
            device_time,
            pc_field != NO_FIELD ? field_or_empty(pc_field) : std::string_view()};
        return reading_key(texts);
    }

    void commit() {
        if (!have_header) {
            header_from_fields();
            return;
        }
        if (field_count > columns.size()) return;  // more fields than the header: not a row of this table
        std::size_t c = 0;
        for (; c < field_count; ++c) columns[c].add(fields[c]);
        for (; c < columns.size(); ++c) columns[c].add_missing();
        keys.push_back(row_key());
        if (coded) {
            std::int64_t pc = NO_TIME;
            if (pc_field < field_count) pc = pc_time_reader.read(fields[pc_field]).value_or(NO_TIME);
            pc_times.push_back(pc);
        }
        ++rows;
    }

    void note_record(std::uint64_t end) {
        const bool taken = field_count <= columns.size();
        if (row_ends != nullptr && taken) row_ends->push_back(end);
        if (cut_rows != nullptr) {
            CutRow& row = cut_rows->emplace_back();
            row.end = end;
            row.field_count = field_count;
            row.taken = taken;
            std::size_t kept = std::min(field_count, fields.size());
            row.fields.reserve(kept);
            for (std::size_t c = 0; c < kept; ++c) row.fields.emplace_back(fields[c]);
        }
    }

    // Inlined: it runs for every field of every row.
    [[gnu::always_inline]] void push_field(std::string_view f) {
        // Fields past one more than the header's are only counted: the row is skipped anyway.
        if (field_count < fields.size()) {
            fields[field_count] = f;
        } else if (!have_header) {
            fields.push_back(f);  // the header keeps every field
        }
        ++field_count;
    }

    std::string& scratch() {
        if (unescaped_used == unescaped.size()) unescaped.emplace_back();
        std::string& s = unescaped[unescaped_used++];
        s.clear();
        return s;
    }

    void begin_record() {
        field_count = 0;
        unescaped_used = 0;
        std::size_t want = (have_header ? columns.size() : 64) + 1;
        if (fields.size() < want) fields.resize(want);
    }

    void maybe_reserve(std::size_t used_here) {
        if (reserved || !have_header || rows < 512) return;
        reserved = true;
        std::size_t used = consumed + used_here;
        if (expected <= used || used == 0) return;
        // Rows expected over the whole text, with a margin; reserved pages untouched cost nothing.
        double per_byte = static_cast<double>(rows) / static_cast<double>(used);
        auto total = static_cast<std::size_t>(per_byte * static_cast<double>(expected) * 1.05) + 64;
        for (ColumnBuilder& c : columns) c.reserve(total);
        keys.reserve(total);
        if (coded) pc_times.reserve(total);
    }

    enum class Step { Done, Incomplete, Bad };

    // A quoted field that is still open at the end of the file: a row torn inside it (a power cut
    // during an append), or one still being written. With a line end after its opening quote, the
    // record is a bad row up to that line end, and the rows after it are read; without one it is
    // left out like any last line that has no line end yet.
    static Step open_at_end(const char* opening, const char* end, const char*& next) {
        for (const char* c = opening; c < end; ++c) {
            if (*c == '\n' || *c == '\r') {
                next = c + 1;
                if (*c == '\r' && next < end && *next == '\n') ++next;
                return Step::Bad;
            }
        }
        return Step::Incomplete;
    }

    // The general record parser: quoted fields, CR line ends. Sets `next` past the record's end.
    Step parse_record(const char* s, const char* end, bool eof, const char*& next) {
        begin_record();
        for (;;) {
            const char* t = s;
            if (t < end && *t == '"') {
                const char* opening = t;
                const char* content = t + 1;
                std::string* buf = nullptr;
                t = content;
                for (;;) {
                    auto* q = static_cast<const char*>(std::memchr(t, '"', static_cast<std::size_t>(end - t)));
                    if (q == nullptr) return eof ? open_at_end(opening, end, next) : Step::Incomplete;
                    if (q + 1 == end && !eof) return Step::Incomplete;  // cannot tell a doubled quote yet
                    if (q + 1 < end && q[1] == '"') {
                        if (buf == nullptr) buf = &scratch();
                        buf->append(content, q + 1);
                        t = content = q + 2;
                        continue;
                    }
                    // Closing quote; characters up to the next separator still belong to the field.
                    const char* after = q + 1;
                    const char* u = after;
                    while (u < end && *u != ',' && *u != '\n' && *u != '\r') ++u;
                    if (buf == nullptr && u != after) buf = &scratch();
                    if (buf != nullptr) {
                        buf->append(content, q);
                        buf->append(after, u);
                        push_field(*buf);
                    } else {
                        push_field(std::string_view(content, static_cast<std::size_t>(q - content)));
                    }
                    t = u;
                    break;
                }
            } else {
                while (t < end && *t != ',' && *t != '\n' && *t != '\r') ++t;
                push_field(std::string_view(s, static_cast<std::size_t>(t - s)));
            }
            if (t == end) return Step::Incomplete;  // no line end yet: still being written
            if (*t == ',') {
                s = t + 1;
                continue;
            }
            next = t + 1;
            if (*t == '\r' && next < end && *next == '\n') ++next;
            return Step::Done;
        }
    }

    std::size_t feed(const char* begin, const char* end, bool eof) {
        const char* p = begin;
        while (p < end) {
            // Blank lines (only blanks and tabs) are skipped wherever they stand.
            const char* q = p;
            while (q < end && (*q == ' ' || *q == '\t')) ++q;
            if (q == end) break;
            if (*q == '\n' || *q == '\r') {
                p = q + 1;
                if (*q == '\r' && p < end && *p == '\n') ++p;
                continue;
            }
            // Common case: no quote before the line end; fields found in one scan.
            begin_record();
            const char* s = p;
            const char* next = nullptr;
            bool quoted = false;
            for (const char* at = s;;) {
                const char* t = nullptr;
                SpecialMask m = special_mask(at, end);
                if (m.bits == 0) {
                    if (m.scanned == 0) break;  // no line end yet
                    at += m.scanned;
                    continue;
                }
                // Every comma of the block is a field's end, up to a line end or a quote.
                for (; m.bits != 0; m.bits &= m.bits - 1) {
                    t = at + std::countr_zero(m.bits);
                    if (*t != ',') break;
                    push_field(std::string_view(s, static_cast<std::size_t>(t - s)));
                    s = t + 1;
                    t = nullptr;
                }
                if (t == nullptr) {
                    at += m.scanned;
                    continue;
                }
                if (*t == '"') {
                    quoted = true;
                    break;
                }
                push_field(std::string_view(s, static_cast<std::size_t>(t - s)));
                next = t + 1;
                if (*t == '\r' && next < end && *next == '\n') ++next;
                break;
            }
            if (quoted) {
                Step step = parse_record(p, end, eof, next);
                if (step == Step::Incomplete) break;
                if (step == Step::Bad) {
                    if (bad_rows != nullptr) {
                        bad_rows->emplace_back(base + consumed + static_cast<std::uint64_t>(p - begin),
                                               base + consumed + static_cast<std::uint64_t>(next - begin));
                    }
                    p = next;
                    continue;
                }
            } else if (next == nullptr) {
                break;  // the last line is still being written
            }
            const bool record = have_header;
            commit();
            if (record && (row_ends != nullptr || cut_rows != nullptr)) {
                note_record(base + consumed + static_cast<std::uint64_t>(next - begin));
            }
            p = next;
            maybe_reserve(static_cast<std::size_t>(p - begin));
        }
        auto used = static_cast<std::size_t>(p - begin);
        if (!core::valid_utf8(std::string_view(begin, used))) {
            return FAILED;
        }
        consumed += used;
        return used;
    }

    // The table, or nothing when no header line was found.
    std::optional<Table> finish() {
        if (!have_header) return std::nullopt;
        Table t;
        t.rows = rows;
        t.columns.reserve(columns.size());
        for (ColumnBuilder& c : columns) t.columns.push_back(c.finish(rows));
        t.reading_keys = std::move(keys);
        return t;
    }
};

// Reads the open file `fd` from `offset` to its end in pieces, feeding `reader` (whose header may
// already be set). After each piece that gave rows, `on_rows` (when set) takes them and the reader
// forgets them; `on_rows` answering false stops the read. `tail` receives the last (at most
// tail_size) bytes of what was used.
struct FedFile {
    bool ok = false;       // the whole file was read and every record was good
    bool stopped = false;  // on_rows asked to stop
    std::size_t used = 0;  // bytes from `offset` up to the end of the last complete record
    std::string head;      // the first bytes read (at most tail_size)
    std::string tail;
};
FedFile feed_file(int fd, std::uint64_t offset, LiveReader& reader, const std::function<bool(LiveReader&)>& on_rows,
                  std::size_t tail_size);

// Reads the `n` bytes of the open file `fd` at offset `from` into `bytes`; false when the file
// ends before them or cannot be read.
bool read_exactly(int fd, std::string& bytes, std::uint64_t from, std::size_t n);
// The same into `n` bytes at `into`.
bool read_exactly(int fd, char* into, std::uint64_t from, std::size_t n);

// Bytes of this thread's read buffer (a buffer grown past a few MiB for a long record is given
// back after the read).
std::size_t reader_buffer_bytes();

}  // namespace nh3::access
