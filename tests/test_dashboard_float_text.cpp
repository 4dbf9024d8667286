// The text of a bucket value is the one put_number gives for the double the float converts to
// (std::to_chars of it), character for character: over edge cases, every float of the binades at
// the edges of the fast way and of those the readings fill, and a spread sample of all the others
// (every float with NH3_EVERY_FLOAT=1 in the environment: a few minutes).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "dashboard/answer_text.hpp"
#include "dashboard/float_text.hpp"

using namespace nh3;

namespace {

std::string fast_text(float v) {
    char buf[dashboard::FLOAT_TEXT_ROOM];
    return std::string(buf, dashboard::put_float_number(buf, v));
}

std::string reference_text(float v) {
    std::string out;
    dashboard::put_number(out, static_cast<double>(v));
    return out;
}

// Both texts of v, without allocating: the sweeps below take hundreds of millions.
struct Texts {
    char fast[dashboard::FLOAT_TEXT_ROOM];
    std::size_t fast_size = 0;
    std::string reference;
    bool same(float v) {
        fast_size = static_cast<std::size_t>(dashboard::put_float_number(fast, v) - fast);
        reference.clear();
        dashboard::put_number(reference, static_cast<double>(v));
        return std::string_view(fast, fast_size) == reference;
    }
};

float float_of(std::uint32_t bits) { return std::bit_cast<float>(bits); }

// The floats of [first, last) bits, every `stride`-th, with the negative ones too when asked: how
// many differ (the first few reported).
std::uint64_t differences(std::uint64_t first, std::uint64_t last, std::uint64_t stride, bool negative_too) {
    std::uint64_t bad = 0;
    Texts t;
    for (std::uint64_t b = first; b < last; b += stride) {
        for (std::uint32_t sign : {0u, 0x80000000u}) {
            if (sign != 0 && !negative_too) break;
            const auto bits = static_cast<std::uint32_t>(b) | sign;
            if (!t.same(float_of(bits)) && ++bad <= 5) {
                ADD_FAILURE() << "float bits " << std::hex << bits << ": " << std::string_view(t.fast, t.fast_size)
                              << " instead of " << t.reference;
            }
        }
    }
    return bad;
}

// The bits of the floats of [2^e, 2^(e+1)).
std::uint64_t binade(int e) { return static_cast<std::uint64_t>(e + 127) << 23; }

TEST(FloatText, EdgeCasesAsPutNumber) {
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> cases = {
        0.0f, -0.0f, inf, -inf, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::denorm_min(),
        std::numeric_limits<float>::min(), std::numeric_limits<float>::max(), std::numeric_limits<float>::lowest(),
        // Around the edges of the fast way (2^-9 and 2^53) and its powers of two.
        std::nextafter(0x1p-9f, 0.0f), 0x1p-9f, std::nextafter(0x1p-9f, 1.0f), std::nextafter(0x1p53f, 0.0f), 0x1p53f,
        std::nextafter(0x1p53f, inf), 0.5f, 1.0f, 2.0f, 1024.0f,
        // Whole numbers: plain, with trailing zeros, and where the exponent form is shorter.
        1.0f, 3.0f, 1013.0f, 10500.0f, 100000.0f, 1e6f, 2.5e7f, 123456790.0f, 16777217.0f, 9.0071993e15f,
        // Fractions a float holds exactly, and readings it does not.
        0.25f, 0.375f, 20.5f, 1013.25f, 0.1f, 0.2f, 0.3f, 20.37f, 3.91f, 1013.2f, 44.9f, -17.25f, -0.0025f,
        // Values whose digits end at a tie or just beside one.
        0.00390625f * 3, 1.5f, 2.5f, 8388607.5f, 4194303.75f};
    for (float v : cases) {
        SCOPED_TRACE(std::bit_cast<std::uint32_t>(v));
        EXPECT_EQ(fast_text(v), reference_text(v));
    }
    EXPECT_EQ(fast_text(std::numeric_limits<float>::quiet_NaN()), "null");
    EXPECT_EQ(fast_text(0.1f), "0.10000000149011612");
}

TEST(FloatText, WholeBinadesAsPutNumber) {
    // The binades at the edges of the fast way, then those of battery volts and temperatures (a
    // negative value is the same text after a minus: the sample below has them).
    for (int e : {-9, 52, 1, 4}) {
        SCOPED_TRACE(e);
        EXPECT_EQ(differences(binade(e), binade(e + 1), 1, false), 0u);
    }
}

TEST(FloatText, SpreadSampleOfAllFloatsAsPutNumber) {
    const char* every = std::getenv("NH3_EVERY_FLOAT");
    const bool all = every != nullptr && std::string(every) == "1";
    // A stride prime to the binade size reaches every mantissa pattern across the binades.
    EXPECT_EQ(differences(0, 0x80000000ull, all ? 1 : 251, true), 0u);
}

}  // namespace
