#include "dashboard/float_text.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nh3::dashboard {

namespace {

__extension__ using u128 = unsigned __int128;
// Characters are gathered in words, the first in the lowest byte.
static_assert(std::endian::native == std::endian::little);

constexpr std::array<std::uint64_t, 20> POW10 = [] {
    std::array<std::uint64_t, 20> p{1};
    for (std::size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * 10;
    return p;
}();
std::uint64_t pow10(int e) { return POW10[static_cast<std::size_t>(e)]; }

// The 16 digits of r < 10^16 as characters, the first in the lowest byte: split in halves,
// quarters, pairs and digits in the lanes of a word by multiplications that divide exactly in their
// range.
#if defined(__SSE2__)
[[gnu::always_inline]] inline u128 sixteen_digits(std::uint64_t r) {
    const std::uint64_t upper = r / 100000000, lower = r - upper * 100000000;
    const __m128i halves = _mm_set_epi64x(static_cast<long long>(lower), static_cast<long long>(upper));
    // x / 10^4 = x * 0xd1b71759 >> 45 for x < 10^8.
    const __m128i high = _mm_srli_epi64(_mm_mul_epu32(halves, _mm_set1_epi32(static_cast<int>(0xd1b71759u))), 45);
    const __m128i low = _mm_sub_epi32(halves, _mm_mul_epu32(high, _mm_set1_epi32(10000)));
    const __m128i quarters = _mm_shuffle_epi32(_mm_or_si128(high, _mm_slli_epi64(low, 16)), _MM_SHUFFLE(3, 1, 2, 0));
    // x / 100 = (x * 5243 >> 16) >> 3 for x < 10^4; x / 10 = x * 6554 >> 16 for x < 100.
    const __m128i hundreds = _mm_srli_epi16(_mm_mulhi_epu16(quarters, _mm_set1_epi16(5243)), 3);
    const __m128i pairs =
        _mm_unpacklo_epi16(hundreds, _mm_sub_epi16(quarters, _mm_mullo_epi16(hundreds, _mm_set1_epi16(100))));
    const __m128i tens = _mm_mulhi_epu16(pairs, _mm_set1_epi16(6554));
    const __m128i ones = _mm_sub_epi16(pairs, _mm_mullo_epi16(tens, _mm_set1_epi16(10)));
    const __m128i chars = _mm_add_epi8(_mm_or_si128(tens, _mm_slli_epi16(ones, 8)), _mm_set1_epi8('0'));
    u128 out;
    std::memcpy(&out, &chars, sizeof out);
    return out;
}
#else
std::uint64_t eight_digits(std::uint32_t x) {
    const std::uint64_t halves = (x / 10000) | (static_cast<std::uint64_t>(x % 10000) << 32);
    const std::uint64_t hundreds = ((halves * 10486) >> 20) & 0x0000007F0000007FULL;
    const std::uint64_t pairs = hundreds | ((halves - 100 * hundreds) << 16);
    const std::uint64_t tens = ((pairs * 103) >> 10) & 0x000F000F000F000FULL;
    return (tens | ((pairs - 10 * tens) << 8)) + 0x3030303030303030ULL;
}
u128 sixteen_digits(std::uint64_t r) {
    const std::uint64_t upper = r / 100000000;
    return eight_digits(static_cast<std::uint32_t>(upper)) |
           (static_cast<u128>(eight_digits(static_cast<std::uint32_t>(r - upper * 100000000))) << 64);
}
#endif

// x >> s for 0 < s < 64, its value below 2^64.
std::uint64_t shifted(u128 x, int s) {
    return (static_cast<std::uint64_t>(x) >> s) | (static_cast<std::uint64_t>(x >> 64) << (64 - s));
}

// Digits c of a value, and the range [lo, hi] of those that read back as it at their scale.
struct Digits {
    std::uint64_t lo, hi, c;
    int dropped = 0;
    unsigned last = 0;        // the last digit dropped
    bool zeros_below = true;  // the digits dropped before it were zeros

    // Drops `T` digits if a multiple of 10^T is in the range.
    template <int T>
    bool drop() {
        constexpr std::uint64_t P = POW10[T], BELOW_LAST = POW10[T - 1];
        const std::uint64_t lo_t = (lo + P - 1) / P, hi_t = hi / P;
        if (lo_t > hi_t) return false;
        const std::uint64_t removed = c % P;
        zeros_below = zeros_below && last == 0 && removed % BELOW_LAST == 0;
        last = static_cast<unsigned>(removed / BELOW_LAST);
        c /= P;
        lo = lo_t;
        hi = hi_t;
        dropped += T;
        return true;
    }
};

void store16(char* at, u128 chars) { std::memcpy(at, &chars, sizeof chars); }

char* standard_text(char* at, float v) { return std::to_chars(at, at + FLOAT_TEXT_ROOM, static_cast<double>(v)).ptr; }

}  // namespace

char* put_float_number(char* at, float v) {
    const auto bits = std::bit_cast<std::uint32_t>(v);
    const std::uint32_t exponent = (bits >> 23) & 0xff, fraction = bits & 0x7fffff;
    if (exponent == 0xff) {  // infinite or NaN: a gap, as put_number writes it
        std::memcpy(at, "null", 4);
        return at + 4;
    }
    const int e2 = static_cast<int>(exponent) - 127;
    // Here: 2^-9 <= |v| < 2^53, and not a power of two, whose double has a narrower gap below it
    // than above. Zero, tiny, huge and those values take the standard way.
    if (e2 < -9 || e2 > 52 || fraction == 0) return standard_text(at, v);
    char* out = at;
    if (bits >> 31) *out++ = '-';
    // A whole number below 2^53 reads back from its own digits and from no shorter text: written
    // plain unless the exponent form of its digits without their trailing zeros is shorter.
    const std::uint32_t mantissa = fraction | 0x800000;
    if (e2 >= 23 || (e2 >= 0 && (mantissa & ((1u << (23 - e2)) - 1)) == 0)) {
        const std::uint64_t whole =
            e2 >= 23 ? static_cast<std::uint64_t>(mantissa) << (e2 - 23) : mantissa >> (23 - e2);
        char* end = std::to_chars(out, out + 20, whole).ptr;
        int zeros = 0;
        for (std::uint64_t w = whole; w % 10 == 0; w /= 10) ++zeros;
        const int length = static_cast<int>(end - out), significant = length - zeros;
        if (significant + (significant > 1 ? 1 : 0) + 4 < length) return standard_text(at, v);
        return end;
    }
    // |v| = m 2^(e2-54) with m four times the double's mantissa (even: the double's neighbours'
    // midpoints read back as it), so the doubles that read back as it are those of (m +- 2) 2^(e2-54).
    const std::uint64_t m = static_cast<std::uint64_t>(mantissa) << 31;
    const int shift = 54 - e2;           // 2..63
    const int e10 = (e2 * 78913) >> 18;  // floor(e2 log10 2), so 10^16 <= |v| 10^k < 10^18
    const int k = 16 - e10;              // 1..19: 10^k fits 64 bits, m 10^k 128
    const u128 x = static_cast<u128>(m) * pow10(k);
    const u128 gap = static_cast<u128>(pow10(k)) * 2;
    const u128 below = (static_cast<u128>(1) << shift) - 1;
    // |v| 10^k as digits c and the fraction left below them, and the integers that read back as v
    // at that scale, [lo, hi]: at least one (the gap spans more than 1).
    const std::uint64_t lo = shifted(x - gap + below, shift);
    const std::uint64_t hi = shifted(x + gap, shift);
    std::uint64_t c = shifted(x, shift);
    const std::uint64_t fraction_left = static_cast<std::uint64_t>(x) & static_cast<std::uint64_t>(below);
    // The shortest: drop digits as long as a multiple of the next power of ten still reads back,
    // one at a time for the 16 or 17 digits most values need, by halves of what may be left for
    // the others (a multiple of 10^t reads back when one of 10^(t+1) does).
    Digits range{lo, hi, c};
    if (range.drop<1>() && range.drop<1>()) {
        range.drop<8>();
        range.drop<4>();
        range.drop<2>();
        range.drop<1>();
    }
    c = range.c;
    const int dropped = range.dropped;
    const unsigned last = range.last;
    const bool zeros_below = range.zeros_below;
    // The closest of them to v, ties to even: it is within [lo, hi], the range being as wide on
    // both sides of v.
    bool up;
    if (dropped == 0) {
        const std::uint64_t half = static_cast<std::uint64_t>(1) << (shift - 1);
        up = fraction_left > half || (fraction_left == half && (c & 1) != 0);
    } else {
        const bool exact_half = zeros_below && fraction_left == 0;
        up = last > 5 || (last == 5 && (!exact_half || (c & 1) != 0));
    }
    c += up ? 1 : 0;
    // c 10^exp10 with n digits (none of them trailing zeros), at most 17.
    const int exp10 = dropped - k;
    const int n = c >= pow10(17 - dropped) ? 18 - dropped : 17 - dropped;
    // Plain form unless the exponent form is shorter, as std::to_chars chooses; that one (a few
    // digits with zeros, such as 1e+06) is left to it.
    const int scientific = exp10 + n - 1;
    const int plain_length = exp10 >= 0 ? n + exp10 : (-exp10 < n ? n + 1 : 2 - exp10);
    const int scientific_length = n + (n > 1 ? 1 : 0) + 2 + (scientific >= 100 || scientific <= -100 ? 3 : 2);
    if (scientific_length < plain_length) return standard_text(at, v);
    const std::uint64_t lead = c / POW10[16];  // a 17th digit
    const std::uint64_t rest = c - lead * POW10[16];
    u128 digits = sixteen_digits(rest);  // the last 16 digits
    const int point = n + exp10;         // digits before the point
    if (point <= 0) {
        std::memcpy(out, "0.0000000000000000", 16);
        out += 2 - point;
    }
    int in_digits = n;
    if (n == 17) {
        *out++ = static_cast<char>('0' + lead);
        in_digits = 16;
    } else {
        digits >>= 8 * (16 - n);
    }
    if (point <= 0) {
        store16(out, digits);
        return out + in_digits;
    }
    if (exp10 >= 0) {
        store16(out, digits);
        std::memset(out + in_digits, '0', 16);
        return out + in_digits + exp10;
    }
    // The digits, then those after the point once more one place further on.
    const int before = point - (n - in_digits);
    store16(out, digits);
    store16(out + before + 1, digits >> (8 * before));
    out[before] = '.';
    return out + in_digits + 1;
}

}  // namespace nh3::dashboard
