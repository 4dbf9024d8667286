// Reading the port variables: base-10 integers with blanks and a sign, nothing else.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "core/settings.hpp"

namespace {

TEST(Settings, Base10IntegerTexts) {
    struct Case {
        const char* text;
        std::optional<long long> value;
    };
    const Case cases[] = {
        {"8065", 8065},       {" 8065 ", 8065},    {"\t7000\n", 7000}, {"+80", 80},
        {"-1", -1},           {"007", 7},          {"", std::nullopt}, {"  ", std::nullopt},
        {"abc", std::nullopt}, {"80a", std::nullopt}, {"8 0", std::nullopt}, {"0x50", std::nullopt},
        {"+-1", std::nullopt}, {"-", std::nullopt}, {"1.0", std::nullopt}, {"1e3", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(core::parse_base10(c.text), c.value) << "'" << c.text << "'";
    // Beyond 64 bits it is still an integer, refused later as a port out of range.
    auto huge = core::parse_base10("123456789012345678901234567890");
    ASSERT_TRUE(huge.has_value());
    EXPECT_THROW(core::checked_port(*huge), std::runtime_error);
}

TEST(Settings, UnsetVariableGivesDefaultAndBadValueNamesTheVariable) {
    ::unsetenv("NH3_TEST_PORT");
    EXPECT_EQ(core::read_integer_env("NH3_TEST_PORT", 50000), 50000);
    ::setenv("NH3_TEST_PORT", " 1234 ", 1);
    EXPECT_EQ(core::read_integer_env("NH3_TEST_PORT", 50000), 1234);
    ::setenv("NH3_TEST_PORT", "", 1);
    try {
        core::read_integer_env("NH3_TEST_PORT", 50000);
        FAIL() << "an empty value must be refused";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("NH3_TEST_PORT"), std::string::npos);
    }
    ::unsetenv("NH3_TEST_PORT");
}

TEST(Settings, PortRange) {
    EXPECT_EQ(core::checked_port(0), 0);
    EXPECT_EQ(core::checked_port(65535), 65535);
    EXPECT_THROW(core::checked_port(65536), std::runtime_error);
    EXPECT_THROW(core::checked_port(-1), std::runtime_error);
}

}  // namespace
