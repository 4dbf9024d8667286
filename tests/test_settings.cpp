// Reading the port variables: base-10 integers with blanks and a sign, nothing else; the access
// token kept in the data folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "core/access_token.hpp"
#include "core/settings.hpp"
#include "tests/support/station.hpp"

using namespace nh3;

namespace {

// The parser answers with an optional, so a refused text must come back as nullopt and can't be
// confused with a real 0. Leading zeros stay decimal ("007" is 7), and blanks are allowed around
// the number but not inside it.
TEST(Settings, Base10IntegerTexts) {
    struct Case {
        const char* text;
        std::optional<long long> value;
    };
    const Case cases[] = {
        {"8065", 8065},
        {" 8065 ", 8065},
        {"\t7000\n", 7000},
        {"+80", 80},
        {"-1", -1},
        {"007", 7},
        {"", std::nullopt},
        {"  ", std::nullopt},
        {"abc", std::nullopt},
        {"80a", std::nullopt},
        {"8 0", std::nullopt},
        {"0x50", std::nullopt},
        {"+-1", std::nullopt},
        {"-", std::nullopt},
        {"1.0", std::nullopt},
        {"1e3", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(core::parse_base10(c.text), c.value) << "'" << c.text << "'";
    // Beyond 64 bits it is still an integer, refused later as a port out of range.
    auto huge = core::parse_base10("123456789012345678901234567890");
    // ASSERT stops the test here if there is no value, because the next line dereferences the
    // optional.
    ASSERT_TRUE(huge.has_value());
    EXPECT_THROW(core::checked_port(*huge), std::runtime_error);
}

// The variable is unset first so that a value inherited from the shell can't hide the default. Set
// but empty is not the same as unset: it is an error, not a fallback to 50000.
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
        // The message has to carry the variable's name, which is why the exception is caught
        // rather than only expected.
        EXPECT_NE(std::string(e.what()).find("NH3_TEST_PORT"), std::string::npos);
    }
    ::unsetenv("NH3_TEST_PORT");
}

TEST(Settings, ExposureLimitsArePositiveNumbersOfPpm) {
    ::unsetenv("NH3_STEL_PPM");
    ::unsetenv("NH3_TWA_PPM");
    core::read_exposure_limits();
    EXPECT_EQ(core::settings().NH3_STEL_PPM, 35);
    EXPECT_EQ(core::settings().NH3_TWA_PPM, 25);
    ::setenv("NH3_STEL_PPM", " 50 ", 1);
    ::setenv("NH3_TWA_PPM", "20.5", 1);
    core::read_exposure_limits();
    EXPECT_EQ(core::settings().NH3_STEL_PPM, 50);
    EXPECT_EQ(core::settings().NH3_TWA_PPM, 20.5);
    // NH3_STEL_PPM keeps its valid " 50 " during this loop, so an error that names the wrong
    // variable fails the check. "nan" and "inf" are listed because the standard floating-point
    // parsers accept them as numbers.
    for (const char* bad : {"", "0", "-5", "25ppm", "nan", "inf", "abc"}) {
        ::setenv("NH3_TWA_PPM", bad, 1);
        try {
            core::read_exposure_limits();
            ADD_FAILURE() << "accepted '" << bad << "'";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("NH3_TWA_PPM"), std::string::npos) << e.what();
        }
    }
    ::unsetenv("NH3_STEL_PPM");
    ::unsetenv("NH3_TWA_PPM");
    // The limits live in settings shared by the whole process, so they are read once more with
    // both variables unset to put 35 and 25 back for later tests.
    core::read_exposure_limits();
}

TEST(Settings, PortRange) {
    EXPECT_EQ(core::checked_port(0), 0);
    EXPECT_EQ(core::checked_port(65535), 65535);
    EXPECT_THROW(core::checked_port(65536), std::runtime_error);
    EXPECT_THROW(core::checked_port(-1), std::runtime_error);
}

}  // namespace

TEST(AccessToken, MadeOnceKeptPrivateAndReadAgain) {
    testsupport::TempDir dir;
    std::string first = core::load_access_token(dir.path());
    EXPECT_EQ(first.size(), 64u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
    const auto file = dir.path() / ".access_token";
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits from st_mode and leaves the permissions: read and write
    // for the owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ::chmod(file.c_str(), 0644);  // widened by hand: read, and made private again
    EXPECT_EQ(core::load_access_token(dir.path()), first);
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    testsupport::write_file(file, "not a token\n");  // damaged: a new one replaces it
    std::string second = core::load_access_token(dir.path());
    EXPECT_EQ(second.size(), 64u);
    EXPECT_NE(second, first);
    // The file ends with a newline that the returned token doesn't have, so a hand check of the
    // file's size gives 65 bytes, not 64.
    EXPECT_EQ(testsupport::read_file(file), second + "\n");
}
