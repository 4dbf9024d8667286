#include "access/live_reader.hpp"

#include "access/catalogue.hpp"
#include "core/file_descriptor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nh3::access {

namespace {

constexpr std::string_view MISSING_MARKERS[] = {"#N/A", "#N/A N/A", "#NA",     "-1.#IND", "-1.#QNAN", "-NaN",
                                                "-nan", "1.#IND",   "1.#QNAN", "<NA>",    "N/A",      "NA",
                                                "NULL", "NaN",      "None",    "n/a",     "nan",      "null"};

}  // namespace

bool is_missing_marker(std::string_view f) {
    if (f.empty()) return true;
    if (f.size() > 8) return false;
    switch (f[0]) {
        case '#':
        case '-':
        case '1':
        case '<':
        case 'N':
        case 'n': break;
        default: return false;
    }
    for (std::string_view m : MISSING_MARKERS) {
        if (f == m) return true;
    }
    return false;
}

namespace {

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
        for (++i; i < f.size() && static_cast<unsigned>(f[i] - '0') < 10; ++i) {}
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

}  // namespace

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

SpecialMask special_mask(const char* s, const char* end) {
    SpecialMask m;
#if defined(__SSE2__)
    if (end - s >= 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        const __m128i hits = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8(',')), _mm_cmpeq_epi8(block, _mm_set1_epi8('\n'))),
            _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('\r')), _mm_cmpeq_epi8(block, _mm_set1_epi8('"'))));
        m.bits = static_cast<std::uint32_t>(_mm_movemask_epi8(hits));
        m.scanned = 16;
        return m;
    }
#endif
    m.scanned = static_cast<std::size_t>(std::min<std::ptrdiff_t>(end - s, 16));
    for (std::size_t i = 0; i < m.scanned; ++i) {
        const char c = s[i];
        if (c == ',' || c == '\n' || c == '\r' || c == '"') m.bits |= std::uint32_t{1} << i;
    }
    return m;
}

namespace {

// Read buffer: large enough to amortise the system calls, small enough to stay in cache.
constexpr std::size_t CHUNK = 1 << 20;
// A buffer that grew past this for one long record is given back after the read.
constexpr std::size_t KEEP_AT_MOST = 4 << 20;

// The buffer is kept per thread: a fresh one would cost its first touch at every read.
thread_local std::string BUFFER;

std::string& read_buffer() {
    if (BUFFER.size() < CHUNK) BUFFER.resize(CHUNK);
    return BUFFER;
}

void give_back_if_large(std::string& buffer) {
    if (buffer.capacity() > KEEP_AT_MOST) std::string().swap(buffer);
}

void keep_last(std::string& tail, const char* data, std::size_t n, std::size_t limit) {
    if (n >= limit) {
        tail.assign(data + n - limit, limit);
        return;
    }
    tail.append(data, n);
    if (tail.size() > limit) tail.erase(0, tail.size() - limit);
}

}  // namespace

FedFile feed_file(int fd, std::uint64_t offset, LiveReader& reader, const std::function<bool(LiveReader&)>& on_rows,
                  std::size_t tail_size) {
    FedFile out;
    if (reader.consumed == 0) reader.base = offset;
    std::string& buffer = read_buffer();
    struct GiveBack {
        std::string& b;
        ~GiveBack() { give_back_if_large(b); }
    } give_back{buffer};
    std::size_t held = 0;  // bytes of an unfinished record at the buffer's start
    auto pos = static_cast<off_t>(offset);
    for (;;) {
        if (held == buffer.size()) buffer.resize(buffer.size() * 2);  // one record longer than the buffer
        ssize_t n = ::pread(fd, buffer.data() + held, buffer.size() - held, pos);
        if (n < 0) {
            if (errno == EINTR) continue;
            return out;
        }
        if (out.head.size() < tail_size) {  // the bytes come in file order
            std::size_t take = std::min<std::size_t>(tail_size - out.head.size(), static_cast<std::size_t>(n));
            out.head.append(buffer.data() + held, take);
        }
        pos += n;
        bool eof = n == 0;
        std::size_t have = held + static_cast<std::size_t>(n);
        std::size_t used = reader.feed(buffer.data(), buffer.data() + have, eof);
        if (used == LiveReader::FAILED) return out;
        keep_last(out.tail, buffer.data(), used, tail_size);
        out.used += used;
        if (on_rows && reader.rows > 0) {
            if (!on_rows(reader)) {
                out.stopped = true;
                return out;
            }
            reader.clear_rows();
        }
        if (eof) break;
        held = have - used;
        if (held > 0 && used > 0) std::memmove(buffer.data(), buffer.data() + used, held);
    }
    out.ok = true;
    return out;
}

bool read_exactly(int fd, char* into, std::uint64_t from, std::size_t n) {
    std::size_t have = 0;
    while (have < n) {
        ssize_t got = ::pread(fd, into + have, n - have, static_cast<off_t>(from + have));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        have += static_cast<std::size_t>(got);
    }
    return true;
}

bool read_exactly(int fd, std::string& bytes, std::uint64_t from, std::size_t n) {
    bytes.resize(n);
    return read_exactly(fd, bytes.data(), from, n);
}

std::size_t reader_buffer_bytes() { return BUFFER.capacity(); }

std::optional<Table> parse_live_csv(std::string_view text) {
    LiveReader reader;
    reader.expect_bytes(text.size());
    std::size_t used = reader.feed(text.data(), text.data() + text.size(), true);
    if (used == LiveReader::FAILED) return std::nullopt;
    return reader.finish();
}

std::optional<Table> read_live_csv(const std::filesystem::path& file) {
    core::FileDescriptor opened(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!opened) return std::nullopt;
    const int fd = opened.get();
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    LiveReader reader;
    reader.expect_bytes(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)));
    if (!feed_file(fd, 0, reader, nullptr, 0).ok) return std::nullopt;
    return reader.finish();
}

}  // namespace nh3::access
