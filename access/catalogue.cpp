#include "access/catalogue.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "core/settings.hpp"

namespace nh3::access {

namespace {

constexpr std::string_view PREFIX = "live_";
constexpr std::string_view SUFFIX = ".csv";
constexpr int READ_ATTEMPTS = 2;
constexpr auto RETRY_PAUSE = std::chrono::milliseconds(30);
// Read buffer: large enough to amortise the system calls, small enough to stay in cache.
constexpr std::size_t CHUNK = 1 << 20;

std::mutex CSV_CACHE_LOCK;
std::map<std::string, TablePtr> CSV_CACHE;

// ---- One attempt at reading a live file -------------------------------------------------------

constexpr std::string_view NUMERIC_COLUMNS[] = {"ts_ms", "freq_hz", "r2_ohm", "t_c", "rh_pct", "p_hpa", "vbat", "soc"};

constexpr std::string_view MISSING_MARKERS[] = {"#N/A", "#N/A N/A", "#NA", "-1.#IND", "-1.#QNAN", "-NaN", "-nan",
                                                "1.#IND", "1.#QNAN", "<NA>", "N/A", "NA", "NULL", "NaN", "None",
                                                "n/a", "nan", "null"};

bool is_missing_marker(std::string_view f) {
    if (f.empty()) return true;
    if (f.size() > 8) return false;
    switch (f[0]) {
        case '#': case '-': case '1': case '<': case 'N': case 'n': break;
        default: return false;
    }
    for (std::string_view m : MISSING_MARKERS) {
        if (f == m) return true;
    }
    return false;
}

enum class NumberText { Integer, Real, Missing };

constexpr double EXACT_POWERS_OF_TEN[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                          1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// A decimal text that from_chars refused as out of range: an infinity when too large, a zero when
// too small, each with its sign.
double out_of_range_value(std::string_view f) {
    bool negative = f[0] == '-';
    std::size_t i = (f[0] == '+' || f[0] == '-') ? 1 : 0;
    long int_digits = 0;
    bool leading = true;
    for (; i < f.size() && static_cast<unsigned>(f[i] - '0') < 10; ++i) {
        if (f[i] != '0') leading = false;
        if (!leading) ++int_digits;
    }
    if (i < f.size() && f[i] == '.') {
        for (++i; i < f.size() && static_cast<unsigned>(f[i] - '0') < 10; ++i) {
        }
    }
    long exponent = 0;
    if (i < f.size() && (f[i] == 'e' || f[i] == 'E')) {
        ++i;
        bool exp_negative = i < f.size() && f[i] == '-';
        if (i < f.size() && (f[i] == '+' || f[i] == '-')) ++i;
        for (; i < f.size() && static_cast<unsigned>(f[i] - '0') < 10; ++i) {
            if (exponent < 100000) exponent = exponent * 10 + (f[i] - '0');
        }
        if (exp_negative) exponent = -exponent;
    }
    double magnitude = int_digits + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -magnitude : magnitude;
}

// A field of a numeric column: an integer text (64-bit), a decimal text, an infinity, or missing
// (a missing marker, or any other text: the board sent something that is not a number).
NumberText read_number(std::string_view f, std::int64_t& iv, double& dv) {
    const char* p = f.data();
    const std::size_t n = f.size();
    if (n == 0) return NumberText::Missing;
    const bool negative = p[0] == '-';
    const std::size_t sign = (p[0] == '+' || negative) ? 1 : 0;
    // Digits, then an optional point and digits: the common texts, read exactly here.
    std::uint64_t mantissa = 0;
    std::size_t j = sign, digits = 0;
    for (; j < n; ++j) {
        unsigned d = static_cast<unsigned char>(p[j]) - '0';
        if (d > 9) break;
        if (digits < 19) mantissa = mantissa * 10 + d;
        ++digits;
    }
    if (j == n && digits > 0) {
        if (digits < 19) {
            iv = negative ? -static_cast<std::int64_t>(mantissa) : static_cast<std::int64_t>(mantissa);
            return NumberText::Integer;
        }
        // Long integer texts: exact 64-bit range test.
        std::uint64_t acc = 0;
        bool overflow = false;
        for (std::size_t k = sign; k < n; ++k) {
            overflow |= __builtin_mul_overflow(acc, 10u, &acc);
            overflow |= __builtin_add_overflow(acc, static_cast<unsigned>(p[k] - '0'), &acc);
        }
        constexpr std::uint64_t limit = std::uint64_t{1} << 63;
        if (!overflow && (negative ? acc <= limit : acc < limit)) {
            iv = negative ? static_cast<std::int64_t>(0 - acc) : static_cast<std::int64_t>(acc);
            return NumberText::Integer;
        }
        // Outside the 64-bit range: the value as a real (the column turns real).
    } else if (j < n && p[j] == '.') {
        std::size_t k = j + 1, fraction = 0;
        for (; k < n; ++k) {
            unsigned d = static_cast<unsigned char>(p[k]) - '0';
            if (d > 9) break;
            if (digits + fraction < 19) mantissa = mantissa * 10 + d;
            ++fraction;
        }
        // Both the digits and the power of ten exact as doubles: one division rounds correctly.
        if (k == n && digits + fraction > 0 && digits + fraction <= 15 && fraction <= 22) {
            double v = static_cast<double>(mantissa) / EXACT_POWERS_OF_TEN[fraction];
            dv = negative ? -v : v;
            return NumberText::Real;
        }
    }
    if (sign == 1 && n > 1 && (p[1] == '+' || p[1] == '-')) return NumberText::Missing;
    auto res = std::from_chars(p + (p[0] == '+'), p + n, dv);
    if (res.ptr != p + n) return NumberText::Missing;
    if (res.ec == std::errc::result_out_of_range) {
        dv = out_of_range_value(f);
        return NumberText::Real;
    }
    if (res.ec != std::errc() || std::isnan(dv)) return NumberText::Missing;  // nan texts are missing
    return NumberText::Real;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const unsigned char* s, const unsigned char* end) {
    while (s < end) {
        // ASCII runs, eight bytes at a time.
        while (end - s >= 8) {
            std::uint64_t w;
            std::memcpy(&w, s, 8);
            if (w & 0x8080808080808080ull) break;
            s += 8;
        }
        if (s == end) break;
        unsigned c = *s;
        if (c < 0x80) {
            ++s;
            continue;
        }
        std::size_t len;
        unsigned min;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2; min = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3; min = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4; min = 0x10000;
        } else {
            return false;
        }
        if (static_cast<std::size_t>(end - s) < len) return false;
        unsigned cp = c & (0x3F >> (len - 1));
        for (std::size_t k = 1; k < len; ++k) {
            if ((s[k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[k] & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        s += len;
    }
    return true;
}

// The first comma, LF, CR or double quote from `s` on, or `end`; eight bytes at a time.
static_assert(std::endian::native == std::endian::little, "the byte scan reads words little-endian");

inline const char* next_special(const char* s, const char* end) {
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    auto hits = [](std::uint64_t w, char c) {
        std::uint64_t x = w ^ (ones * static_cast<unsigned char>(c));
        return (x - ones) & ~x & highs;
    };
    while (end - s >= 8) {
        std::uint64_t w;
        std::memcpy(&w, s, 8);
        std::uint64_t m = hits(w, ',') | hits(w, '\n') | hits(w, '\r') | hits(w, '"');
        if (m != 0) return s + (std::countr_zero(m) >> 3);  // lowest hit is exact (little-endian)
        s += 8;
    }
    while (s < end && *s != ',' && *s != '\n' && *s != '\r' && *s != '"') ++s;
    return s;
}

// ---- Storage kept for the next read ---------------------------------------------------------------
// Every tick reads the same large files again. The vectors of a table the reader made are kept
// when the table is let go, and the next read fills them: fresh memory costs its first touch at
// every read, and the kept strings keep their buffers. At most about two tables' worth is kept.

constexpr std::size_t MIN_SPARE = 1 << 14;  // smaller vectors are not worth keeping

struct Spares {
    std::mutex lock;
    std::vector<std::vector<std::string>> text;
    std::vector<std::vector<std::int64_t>> ints;
    std::vector<std::vector<double>> reals;
    std::vector<std::vector<std::uint8_t>> flags;
};

Spares& spares() {
    static Spares* s = new Spares;  // never destroyed: tables may be let go during exit
    return *s;
}

// The kept vector of the smallest capacity that holds `want` elements, or an empty one.
template <typename V>
V take_spare(std::vector<V>& pool, std::size_t want) {
    std::lock_guard guard(spares().lock);
    std::size_t best = pool.size();
    for (std::size_t i = 0; i < pool.size(); ++i) {
        if (pool[i].capacity() >= want && (best == pool.size() || pool[i].capacity() < pool[best].capacity())) best = i;
    }
    if (best == pool.size()) return V();
    V v = std::move(pool[best]);
    pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(best));
    return v;
}

template <typename V>
void give_spare(std::vector<V>& pool, V& v, std::size_t limit) {
    if (v.capacity() < MIN_SPARE) return;
    std::lock_guard guard(spares().lock);
    if (pool.size() < limit) {
        pool.push_back(std::move(v));
        return;
    }
    // Full: the larger vector stays.
    auto smallest = std::min_element(pool.begin(), pool.end(),
                                     [](const V& x, const V& y) { return x.capacity() < y.capacity(); });
    if (smallest->capacity() < v.capacity()) std::swap(*smallest, v);
}

void recycle_table(const Table* table) {
    std::unique_ptr<Table> t(const_cast<Table*>(table));
    try {
        Spares& s = spares();
        for (Column& c : t->columns) {
            give_spare(s.text, c.text, 6);  // the strings stay, with their buffers
            c.integer.clear();
            give_spare(s.ints, c.integer, 8);
            c.real.clear();
            give_spare(s.reals, c.real, 12);
            c.valid.clear();
            give_spare(s.flags, c.valid, 6);
        }
    } catch (...) {
        // Keeping storage is only a saving; the table goes in any case.
    }
}

// A column while its file is read. A numeric column stays integer until a field says otherwise.
// `text` may hold strings of an earlier table beyond `n_text`: they are overwritten in place.
struct ColumnBuilder {
    std::string name;
    bool numeric = false;
    bool integer = true;
    std::vector<std::int64_t> ints;
    std::vector<double> reals;
    std::vector<std::string> text;
    std::size_t n_text = 0;
    std::vector<std::uint8_t> valid;

    template <typename T>
    static void refill(std::vector<T>& v, std::vector<std::vector<T>>& pool, std::size_t n) {
        std::vector<T> spare = take_spare(pool, n);
        if (spare.capacity() < n) {
            v.reserve(n);
            return;
        }
        spare.assign(v.begin(), v.end());
        v.swap(spare);
    }

    // Room for about n rows, from kept storage when there is some.
    void reserve(std::size_t n) {
        Spares& s = spares();
        if (!numeric) {
            std::vector<std::string> spare = take_spare(s.text, n);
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
            refill(valid, s.flags, n);
        } else if (integer) {
            refill(ints, s.ints, n);
        } else {
            refill(reals, s.reals, n);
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

// Parses live-file text fed in pieces. feed() takes the complete records of a piece and answers
// how many bytes it used; the caller keeps the rest and feeds it again with more text.
struct LiveReader {
    static constexpr std::size_t FAILED = static_cast<std::size_t>(-1);

    std::vector<ColumnBuilder> columns;
    bool have_header = false;
    std::size_t rows = 0;
    std::size_t expected = 0;   // bytes the whole text is expected to hold, for reserving
    std::size_t consumed = 0;   // bytes used so far
    bool reserved = false;
    std::vector<std::string_view> fields;
    std::size_t field_count = 0;
    std::deque<std::string> unescaped;  // text of quoted fields that held doubled quotes
    std::size_t unescaped_used = 0;

    void expect_bytes(std::size_t n) { expected = n; }

    void header_from_fields() {
        have_header = true;
        columns.resize(field_count);
        for (std::size_t c = 0; c < field_count; ++c) {
            columns[c].name = std::string(fields[c]);
            columns[c].numeric = std::find(std::begin(NUMERIC_COLUMNS), std::end(NUMERIC_COLUMNS), fields[c]) !=
                                 std::end(NUMERIC_COLUMNS);
        }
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
        ++rows;
    }

    void push_field(std::string_view f) {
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
    }

    enum class Step { Done, Incomplete, Unterminated };

    // The general record parser: quoted fields, CR line ends. Sets `next` past the record's end.
    Step parse_record(const char* s, const char* end, bool eof, const char*& next) {
        begin_record();
        for (;;) {
            const char* t = s;
            if (t < end && *t == '"') {
                const char* content = t + 1;
                std::string* buf = nullptr;
                t = content;
                for (;;) {
                    auto* q = static_cast<const char*>(std::memchr(t, '"', static_cast<std::size_t>(end - t)));
                    if (q == nullptr) return eof ? Step::Unterminated : Step::Incomplete;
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
            for (;;) {
                const char* t = next_special(s, end);
                if (t == end) break;  // no line end yet
                if (*t == '"') {
                    quoted = true;
                    break;
                }
                push_field(std::string_view(s, static_cast<std::size_t>(t - s)));
                if (*t == ',') {
                    s = t + 1;
                    continue;
                }
                next = t + 1;
                if (*t == '\r' && next < end && *next == '\n') ++next;
                break;
            }
            if (quoted) {
                Step step = parse_record(p, end, eof, next);
                if (step == Step::Unterminated) return FAILED;
                if (step == Step::Incomplete) break;
            } else if (next == nullptr) {
                break;  // the last line is still being written
            }
            commit();
            p = next;
            maybe_reserve(static_cast<std::size_t>(p - begin));
        }
        auto used = static_cast<std::size_t>(p - begin);
        if (!valid_utf8(reinterpret_cast<const unsigned char*>(begin), reinterpret_cast<const unsigned char*>(p))) {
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
        return t;
    }
};

}  // namespace

std::vector<std::string> list_devices() {
    std::vector<std::string> ids;
    try {
        std::error_code ec;
        std::filesystem::directory_iterator it(core::DATA_DIR, ec), end;
        if (ec) return {};
        for (; it != end; it.increment(ec)) {
            if (ec) return {};
            std::string name = it->path().filename().string();
            if (name.size() >= PREFIX.size() + SUFFIX.size() && name.starts_with(PREFIX) && name.ends_with(SUFFIX)) {
                ids.push_back(name.substr(PREFIX.size(), name.size() - PREFIX.size() - SUFFIX.size()));
            }
        }
    } catch (...) {
        return {};
    }
    // std::string compares bytes as unsigned: UTF-8 byte order is code-point order.
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::optional<Table> parse_live_csv(std::string_view text) {
    LiveReader reader;
    reader.expect_bytes(text.size());
    std::size_t used = reader.feed(text.data(), text.data() + text.size(), true);
    if (used == LiveReader::FAILED) return std::nullopt;
    return reader.finish();
}

std::optional<Table> read_live_csv(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;

    // The buffer is kept per thread: a fresh one would cost its first touch at every read.
    thread_local std::string buffer;
    if (buffer.size() < CHUNK) buffer.resize(CHUNK);

    LiveReader reader;
    reader.expect_bytes(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)));
    std::size_t held = 0;  // bytes of an unfinished record at the buffer's start
    for (;;) {
        if (held == buffer.size()) buffer.resize(buffer.size() * 2);  // one record longer than the buffer
        ssize_t n = ::read(fd, buffer.data() + held, buffer.size() - held);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        bool eof = n == 0;
        std::size_t have = held + static_cast<std::size_t>(n);
        std::size_t used = reader.feed(buffer.data(), buffer.data() + have, eof);
        if (used == LiveReader::FAILED) return std::nullopt;
        if (eof) break;
        held = have - used;
        if (held > 0 && used > 0) std::memmove(buffer.data(), buffer.data() + used, held);
    }
    return reader.finish();
}

std::size_t spare_bytes() {
    std::lock_guard guard(spares().lock);
    const Spares& s = spares();
    std::size_t bytes = 0;
    for (const auto& v : s.text) bytes += heap_bytes(v);
    for (const auto& v : s.ints) bytes += v.capacity() * sizeof(std::int64_t);
    for (const auto& v : s.reals) bytes += v.capacity() * sizeof(double);
    for (const auto& v : s.flags) bytes += v.capacity();
    return bytes;
}

TablePtr cached_table(const std::filesystem::path& file) {
    std::lock_guard lock(CSV_CACHE_LOCK);
    auto it = CSV_CACHE.find(file.string());
    return it == CSV_CACHE.end() ? nullptr : it->second;
}

TablePtr _read_csv_safe(const std::filesystem::path& file) {
    for (int attempt = 0; attempt < READ_ATTEMPTS; ++attempt) {
        std::optional<Table> table;
        try {
            table = read_live_csv(file);
        } catch (...) {
            table.reset();  // out of memory or the like: a failed attempt
        }
        if (table) {
            TablePtr shared(new Table(std::move(*table)), recycle_table);
            TablePtr replaced;  // released after the lock: freeing a large table takes a while
            {
                std::lock_guard lock(CSV_CACHE_LOCK);
                TablePtr& entry = CSV_CACHE[file.string()];
                replaced = std::move(entry);
                entry = shared;
            }
            return shared;
        }
        std::this_thread::sleep_for(RETRY_PAUSE);
    }
    TablePtr cached = cached_table(file);
    return cached ? cached : empty_table();
}

}  // namespace nh3::access
