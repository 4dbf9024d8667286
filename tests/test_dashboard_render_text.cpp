// Number texts and trend arrows of the overview cards.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "access/table.hpp"
#include "dashboard/cards.hpp"

using namespace nh3;

namespace {

using dashboard::delta;
using dashboard::num;
using dashboard::number_text;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

TEST(NumberText, FixedDecimalsGroupedNeverExponent) {
    struct Case {
        double value;
        int decimals;
        const char* text;
    };
    const Case cases[] = {
        {12345.678, 2, "12,345.68"},
        {1234567.891, 2, "1,234,567.89"},
        {-1234.5, 2, "-1,234.50"},
        {999.999, 2, "1,000.00"},  // rounding carries into a new group
        {-999999.996, 2, "-1,000,000.00"},
        {100.0, 2, "100.00"},
        {0.0, 1, "0.0"},
        {3.9124, 3, "3.912"},
        {87.0, 1, "87.0"},
        // Exact ties go to the even digit; 2.675 is just below its decimal text.
        {0.125, 2, "0.12"},
        {0.375, 2, "0.38"},
        {2.675, 2, "2.67"},
        {2.5, 0, "2"},
        {3.5, 0, "4"},
        {0.0625, 3, "0.062"},
        // A negative value that rounds to zero keeps its sign.
        {-0.04, 1, "-0.0"},
        {-0.0004, 3, "-0.000"},
        // No exponent however large or small.
        {1e20, 2, "100,000,000,000,000,000,000.00"},
        {1e-7, 2, "0.00"},
        {12345678901234567.0, 1, "12,345,678,901,234,568.0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(number_text(c.value, c.decimals), c.text) << c.value << " with " << c.decimals << " decimals";
    }
}

TEST(NumberText, LargestDoubleIsWrittenInFull) {
    std::string text = number_text(std::numeric_limits<double>::max(), 2);
    EXPECT_EQ(text.substr(0, 12), "179,769,313,");
    EXPECT_EQ(text.substr(text.size() - 3), ".00");
    EXPECT_EQ(text.find('e'), std::string::npos);
    // 309 digits in 103 groups of three.
    EXPECT_EQ(text.size(), 309u + 102u + 3u);
}

TEST(NumberText, NotANumberAndInfinities) {
    EXPECT_EQ(number_text(NaN, 2), "nan");
    EXPECT_EQ(number_text(-NaN, 2), "nan");
    EXPECT_EQ(number_text(std::copysign(NaN, -1.0), 1), "nan");
    EXPECT_EQ(number_text(INF, 3), "inf");
    EXPECT_EQ(number_text(-INF, 1), "-inf");
}

TEST(Delta, ArrowTable) {
    struct Case {
        double a, b;
        const char* arrow;
    };
    const Case cases[] = {
        {NaN, 1.0, "\u00b7"},
        {1.0, NaN, "\u00b7"},
        {NaN, NaN, "\u00b7"},
        {2.0, 1.0, "\u25b2"},
        {1.0, 2.0, "\u25bc"},
        {1.0, 1.0, "\u2192"},
        {0.0, -0.0, "\u2192"},
        // Values that print alike but differ.
        {3.9124, 3.9121, "\u25b2"},
        {INF, 1.0, "\u25b2"},
        {-INF, 1.0, "\u25bc"},
        {INF, INF, "\u2192"},  // inf - inf is not a number
        {-INF, -INF, "\u2192"},
        {INF, -INF, "\u25b2"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(delta(c.a, c.b), c.arrow) << c.a << " after " << c.b;
    }
}

TEST(Num, MissingWhateverFails) {
    access::Table t;
    t.rows = 2;
    access::Column real;
    real.name = "vbat";
    real.kind = access::Kind::Real;
    real.real = {3.9, NaN};
    access::Column whole;
    whole.name = "ts_ms";
    whole.kind = access::Kind::Integer;
    whole.integer = {9007199254740993LL, 5};
    access::Column words;
    words.name = "deviceId";
    words.kind = access::Kind::Text;
    words.text = {"A", "A"};
    words.valid = {1, 1};
    t.columns = {real, whole, words};

    EXPECT_EQ(num(t, 0, "vbat"), 3.9);
    EXPECT_TRUE(std::isnan(num(t, 1, "vbat")));
    EXPECT_EQ(num(t, 0, "ts_ms"), 9007199254740992.0);  // an integer is the double of the same value
    EXPECT_TRUE(std::isnan(num(t, 0, "deviceId")));
    EXPECT_TRUE(std::isnan(num(t, 0, "soc")));              // no such column
    EXPECT_TRUE(std::isnan(num(t, std::nullopt, "vbat")));  // no row
    EXPECT_TRUE(std::isnan(num(t, 7, "vbat")));
}

}  // namespace
