// Number texts of the live files and of CSV files made from reading tables.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/number_text.hpp"
#include "tests/support/python_oracle.hpp"

using namespace nh3;

namespace {

using core::real_text;

TEST(RealText, ShortestRoundTripInPlainOrExponentForm) {
    struct Case {
        double value;
        std::string text;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<Case> cases = {
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
        {inf, "inf"},
        {-inf, "-inf"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {21.0, "21.0"},
        {21.5, "21.5"},
        {-21.5, "-21.5"},
        {0.1, "0.1"},
        {1.0 / 3.0, "0.3333333333333333"},
        {1.0000000000000002, "1.0000000000000002"},
        {100000.0, "100000.0"},
        {1013.25, "1013.25"},
        // plain from 1e-4 up to below 1e16
        {0.0001, "0.0001"},
        {0.00012345, "0.00012345"},
        {-0.0001, "-0.0001"},
        {0.00009999, "9.999e-05"},
        {0.000015, "1.5e-05"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {9007199254740993.0, "9007199254740992.0"},
        {123456789012.5, "123456789012.5"},
        {1e16, "1e+16"},
        {-1e16, "-1e+16"},
        {1.5e16, "1.5e+16"},
        {1e22, "1e+22"},
        {1e100, "1e+100"},
        {1.2345e-100, "1.2345e-100"},
        {-2.5e-10, "-2.5e-10"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {2.2250738585072014e-308, "2.2250738585072014e-308"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::denorm_min() * 3, "1.5e-323"},
    };
    for (const auto& c : cases) EXPECT_EQ(real_text(c.value), c.text) << c.text;

    std::string out = "x=";
    core::append_real_text(out, 2.5);
    EXPECT_EQ(out, "x=2.5");
}

TEST(IntegerText, FullRangeOfInt64) {
    struct Case {
        std::int64_t value;
        std::string text;
    };
    const std::vector<Case> cases = {
        {0, "0"},
        {-1, "-1"},
        {123456789, "123456789"},
        {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
    };
    for (const auto& c : cases) {
        std::string out = "ts=";
        core::append_integer_text(out, c.value);
        EXPECT_EQ(out, "ts=" + c.text);
    }
}

// Python's repr of a float is the same rule; hold random doubles of every magnitude against it.
constexpr const char* FLOAT_ORACLE = R"PY(
import struct, sys
for line in open(sys.argv[1]):
    print(repr(struct.unpack('<d', bytes.fromhex(line.strip()))[0]))
)PY";

TEST(RealText, SameAsPythonReprOverRandomDoubles) {
    if (!testsupport::python3_available()) GTEST_SKIP() << "python3 is not installed";
    static_assert(std::endian::native == std::endian::little);
    std::mt19937_64 rng(99);
    std::vector<double> values = {1e-4,   std::nextafter(1e-4, 0.0), 1e16, std::nextafter(1e16, 0.0), 0.5, 2.0, 1e21,
                                  123.456};
    for (int i = 0; i < 3000; ++i) {
        double v;
        if (i % 2) {
            std::uint64_t bits = rng();
            std::memcpy(&v, &bits, sizeof v);
        } else {
            // Magnitudes near the plain/exponent borders and typical readings.
            std::uniform_real_distribution<double> exponent(-8.0, 20.0);
            v = std::pow(10.0, exponent(rng)) * (rng() % 2 ? 1 : -1);
        }
        values.push_back(v);
    }
    std::vector<std::string> inputs;
    for (double v : values) inputs.emplace_back(reinterpret_cast<const char*>(&v), sizeof v);
    auto answers = testsupport::run_python(FLOAT_ORACLE, inputs);
    ASSERT_TRUE(answers.has_value());
    ASSERT_EQ(answers->size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(real_text(values[i]), (*answers)[i]) << testsupport::to_hex(inputs[i]);
    }
}

}  // namespace
