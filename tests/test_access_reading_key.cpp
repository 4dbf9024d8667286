// What one reading is, as the views see it: the text of a set of readings received up to a
// moment, and "Vider la vue" hiding what was received up to the press and nothing after it.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "access/csv_text.hpp"
#include "access/loading.hpp"
#include "access/reading_key.hpp"
#include "access/view.hpp"
#include "core/clock.hpp"
#include "core/device_id.hpp"
#include "tests/support/live_data.hpp"
#include "tests/support/station.hpp"

#define XXH_INLINE_ALL
#include <xxhash.h>

using namespace nh3;

namespace {

using access::ReceivedUpTo;

const std::string HEADER = "t_pc,ts_ms,freq_hz,r2_ohm,t_c,rh_pct,p_hpa,vbat,soc,deviceId,src\n";

// Reading keys are kept in saved files (the boards' saved states, the recording's progress): the
// key of given texts stays what earlier versions made of them.
TEST(ReadingKey, StaysWhatEarlierVersionsSaved) {
    access::ReadingTexts timed;
    timed.fields = {"1234567", "32768.12", "15234.5", "21.5", "45", "1013.2", "3.9", "87"};
    timed.has_device_time = true;
    timed.pc_time = "2026-03-01T00:00:00";
    access::ReadingTexts untimed = timed;
    untimed.fields[0] = "";
    untimed.has_device_time = false;
    access::ReadingTexts empty;
    empty.pc_time = "2026-03-01T00:00:01";
    access::ReadingTexts long_text = timed;
    const std::string long_field(300, 'x');
    long_text.fields[1] = long_field;
    const struct {
        const char* name;
        const access::ReadingTexts& texts;
        std::uint64_t key;
    } cases[] = {
        {"with a device time", timed, 0x62bdf4e39f28d99dull},
        {"without one: the PC time counts", untimed, 0x83ea902388162a76ull},
        {"no field at all", empty, 0x4df7b60d720474b5ull},
        {"a field of 300 bytes", long_text, 0x7b5796401da3d2f4ull},
    };
    for (const auto& c : cases) EXPECT_EQ(access::reading_key(c.texts), c.key) << c.name;
}

// The key as it was first made: each text's length in four bytes (lowest first) and its bytes, then
// for a reading without device time a 1 byte and the PC time the same way; the XXH3 hash of that.
std::uint64_t key_made_plainly(const access::ReadingTexts& texts) {
    std::string bytes;
    auto put_sized = [&](std::string_view text) {
        const auto n = static_cast<std::uint32_t>(text.size());
        for (int shift = 0; shift < 32; shift += 8) bytes += static_cast<char>((n >> shift) & 0xff);
        bytes += text;
    };
    for (std::string_view f : texts.fields) put_sized(f);
    if (!texts.has_device_time) {
        bytes += '\x01';
        put_sized(texts.pc_time);
    }
    return XXH3_64bits(bytes.data(), bytes.size());
}

TEST(ReadingKey, TextsOfEveryLengthGiveTheKeyMadePlainly) {
    const std::string digits = "9876543210123456789012345678901234567890";
    for (std::size_t n = 0; n <= 40; ++n) {
        SCOPED_TRACE(n);
        access::ReadingTexts texts;
        // Each field a different length around n, so that every length meets every place.
        for (std::size_t i = 0; i < texts.fields.size(); ++i) {
            texts.fields[i] = std::string_view(digits).substr(i, (n + i) % 41);
        }
        texts.pc_time = std::string_view(digits).substr(0, n);
        for (bool timed : {true, false}) {
            texts.has_device_time = timed;
            EXPECT_EQ(access::reading_key(texts), key_made_plainly(texts));
        }
    }
}

TEST(ReceivedText, ReadsBackWhatItWritesAndNothingElse) {
    const access::DateTime second = access::make_datetime(2025, 3, 14, 9, 26, 53);
    struct Case {
        std::string text;
        std::optional<access::DateTime> pc_time;  // none: not a text of this form
        std::vector<std::uint64_t> keys = {};
    };
    const std::vector<Case> cases = {
        {"2025-03-14 09:26:53#", second},
        {"2025-03-14 09:26:53#00000000000000ff", second, {0xff}},
        {"2025-03-14 09:26:53#ffffffffffffffff,0123456789abcdef", second, {0x0123456789abcdef, ~std::uint64_t{0}}},
        {"2025-03-14 09:26:53.25#0000000000000001", second + 250000, {1}},
        {"2025-03-14 09:26:53.123456#", second + 123456},
        {"2025-03-14T09:26:53#", std::nullopt},
        {"2025-03-14 09:26:53", std::nullopt},
        {"2025-03-14 09:26:53|5,6", std::nullopt},
        {"2025-03-14 09:26:53#123", std::nullopt},
        {"2025-03-14 09:26:53#00000000000000FF", std::nullopt},
        {"2025-03-14 09:26:53#0000000000000001,", std::nullopt},
        {"2025-03-14 09:26:53.#", std::nullopt},
        {"2025-03-14 09:26:53.1234567#", std::nullopt},
        {"2025-02-30 09:26:53#", std::nullopt},
        {"5", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::optional<ReceivedUpTo> read = access::parse_received_text(c.text);
        ASSERT_EQ(read.has_value(), c.pc_time.has_value());
        if (!read) continue;
        EXPECT_EQ(read->pc_time, *c.pc_time);
        EXPECT_EQ(read->keys, c.keys);
        std::optional<ReceivedUpTo> again = access::parse_received_text(access::received_text(*read));
        ASSERT_TRUE(again);
        EXPECT_EQ(again->pc_time, read->pc_time);
        EXPECT_EQ(again->keys, read->keys);
    }
}

TEST(ReceivedUpTo, CoversEarlierSecondsAndTheReadingsNamedInItsOwn) {
    ReceivedUpTo r;
    r.add(100, 7);
    r.add(200, 9);  // a later second starts afresh
    r.add(200, 3);
    r.add(150, 1);  // an earlier second is covered already
    EXPECT_EQ(r.pc_time, 200);
    EXPECT_EQ(r.keys, (std::vector<std::uint64_t>{3, 9}));
    EXPECT_TRUE(r.covers(199, 42));
    EXPECT_TRUE(r.covers(200, 9));
    EXPECT_FALSE(r.covers(200, 7)) << "a reading of the same second not named";
    EXPECT_FALSE(r.covers(201, 9)) << "a later second";
}

// The board's readings as `r2_ohm` values, in the rows a view would show.
std::vector<long> r2_of(const access::TablePtr& t) {
    std::vector<long> out;
    const access::Column* c = t->find("r2_ohm");
    for (std::size_t r = 0; c != nullptr && r < t->rows; ++r) out.push_back(std::lround(c->as_double(r)));
    return out;
}

class ClearMark : public ::testing::Test {
protected:
    std::string line(long seconds_ago, std::string_view ts, int r2) const {
        std::string pc = access::pc_time_text(now_ - seconds_ago * 1'000'000);
        pc[10] = 'T';
        return pc + "," + std::string(ts) + ",10000," + std::to_string(r2) + ",21.5,40,1010.25,3.9,80,CM,ws\n";
    }
    void append(const std::string& text) {
        std::ofstream(*core::live_file_path("CM"), std::ios::app | std::ios::binary) << text;
    }
    access::ViewSpec view(const access::ClearMarks& marks) const {
        access::ViewSpec v;
        v.window_minutes = 30;
        v.clear = marks;
        return v;
    }

    core::TimePoint moment_ = std::chrono::system_clock::now();
    core::ClockOverride clock_{[m = moment_] { return m; }};
    access::DateTime now_ = access::local_datetime(moment_) / 1'000'000 * 1'000'000;
    testsupport::OwnDataDir dir_;
};

// "Vider la vue", then the board's clock starts again: every reading received after the press
// shows, one in the very second of the press included; readings received before it, and copies
// of them sent later, stay hidden.
TEST_F(ClearMark, HidesWhatWasReceivedUpToThePressAndNothingLater) {
    testsupport::write_file(*core::live_file_path("CM"), HEADER + line(60, "1000", 1) + line(50, "2000", 2) +
                                                             line(40, "3000", 3) + line(40, "3001", 4));
    access::ClearMarks marks;
    marks.by_board["CM"] = access::clear_mark_of(*access::load_data_for("CM")).value();
    EXPECT_TRUE(access::shape_board("CM", view(marks))->empty());

    append(line(40, "3002", 5) +  // a new reading in the second of the press
           line(40, "3000", 3) +  // a copy of a hidden reading in that second
           line(30, "1000", 6) +  // the clock started again: old device times, new values
           line(30, "2000", 7) +  //
           line(20, "2000", 2) +  // a reading sent before the restart, sent again
           line(20, "", 8) +      // a reading without device time
           line(20, "", 8) +      // and its exact copy
           line(10, "1000", 9));  //
    const std::vector<long> shown = {5, 6, 7, 8, 9};
    EXPECT_EQ(r2_of(access::shape_board("CM", view(marks))), shown);
    EXPECT_EQ(r2_of(access::shape_rows({"CM"}, view(marks)).table), shown);
    std::vector<access::TablePtr> overview = access::shape_overview({"CM"}, view(marks));
    EXPECT_EQ(r2_of(overview.at(0)), shown);
    // Through the whole-table steps as well.
    access::TablePtr whole = access::load_data_for_whole("CM");
    EXPECT_EQ(r2_of(access::clear_marks_filter(whole, marks)), shown);

    // Without the mark every reading shows once: no row of the file is hidden but copies.
    EXPECT_EQ(r2_of(access::shape_board("CM", view({}))), (std::vector<long>{1, 2, 3, 4, 5, 6, 7, 8, 9}));

    // A mark of earlier pages still means a device time: rows above it show.
    EXPECT_EQ(r2_of(access::shape_board("CM", view(access::ClearMarks::same_for({"CM"}, 1000)))),
              (std::vector<long>{2, 3, 4, 5, 7}));
}

}  // namespace
