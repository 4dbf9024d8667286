// Device catalogue and tolerant reading of live files.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <thread>

#include "access/catalogue.hpp"
#include "access/live_reader.hpp"
#include "core/device_id.hpp"
#include "core/settings.hpp"
#include "tests/support/live_data.hpp"
#include "tests/support/station.hpp"

using namespace nh3;

namespace {

namespace fs = std::filesystem;
using access::Kind;
using access::Table;
using testsupport::col;
using testsupport::write_file;

const std::string HEADER = "t_pc,ts_ms,freq_hz,r2_ohm,t_c,rh_pct,p_hpa,vbat,soc,deviceId,src\n";
// Same names in the same order as HEADER; a column added to one must be added to the other, or the
// header test fails.
const std::vector<std::string> LIVE_COLUMNS = {"t_pc",  "ts_ms", "freq_hz", "r2_ohm",   "t_c", "rh_pct",
                                               "p_hpa", "vbat",  "soc",     "deviceId", "src"};

class DataDir : public ::testing::Test {
protected:
    // The optional path is dereferenced unchecked, so the id given must be one that
    // core::live_file_path accepts, such as "A".
    fs::path live(std::string_view id) const { return *core::live_file_path(id); }

    testsupport::OwnDataDir tmp_;
};

// A complete live row with the given PC time, device time and battery text.
std::string row(std::string_view t_pc, std::string_view ts, std::string_view vbat = "3.9") {
    // The three texts go in unquoted and unescaped. A comma in one would push the later fields
    // along and make twelve fields, which the reader skips as too long.
    std::string r;
    r.append(t_pc).append(",").append(ts).append(",32768.5,1234.5,21.5,45,1013.25,").append(vbat);
    r.append(",87,ESP32_A,ws\n");
    return r;
}

Table parse(std::string_view text) { return testsupport::parsed_live_csv(text); }

// ---- catalogue ---------------------------------------------------------------------------------

TEST_F(DataDir, ListDevicesFollowsLiveFileNames) {
    struct Case {
        const char* name;
        std::vector<std::string> files;
        std::vector<std::string> ids;
    };
    // One prefix and one ending are taken off, no more: live_x.csv.csv gives "x.csv". Ids come
    // sorted by byte value, so "A" (0x41) precedes "a" (0x61), and a UTF-8 letter starting with
    // 0xC3 follows "z" (0x7A). Two names in the second case differ in case alone, so the test
    // needs a case-sensitive file system.
    const std::vector<Case> cases = {
        {"empty folder", {}, {}},
        {"code-point order", {"live_b.csv", "live_A.csv", "live_a.csv"}, {"A", "a", "b"}},
        {"inner prefix belongs to the id", {"live_live_x.csv"}, {"live_x"}},
        {"inner ending belongs to the id", {"live_x.csv.csv"}, {"x.csv"}},
        {"prefix and ending only", {"live_.csv"}, {""}},
        {"case counts, other names ignored",
         {"Live_a.csv", "live_a.CSV", "xlive_a.csv", "live_a.csv.bak", "live_a.txt", "live_ok.csv"},
         {"ok"}},
        {"non-ASCII after ASCII", {"live_\xc3\xa9.csv", "live_z.csv", "live_Z.csv"}, {"Z", "z", "\xc3\xa9"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one folder, so it is emptied first; files left by the case before would
        // appear in the list.
        for (const auto& e : fs::directory_iterator(tmp_.path())) fs::remove_all(e.path());
        for (const std::string& f : c.files) write_file(tmp_.path() / f, HEADER);
        EXPECT_EQ(access::list_devices(), c.ids);
    }
}

TEST_F(DataDir, ListDevicesLooksOnlyAtDirectEntries) {
    fs::create_directories(tmp_.path() / "sub");
    write_file(tmp_.path() / "sub" / "live_deep.csv", HEADER);
    write_file(tmp_.path() / "live_top.csv", HEADER);
    EXPECT_EQ(access::list_devices(), std::vector<std::string>{"top"});
}

TEST_F(DataDir, ListDevicesOfAMissingFolderIsEmpty) {
    // The setting is pointed at a name never created inside the test's own folder. A missing
    // folder has to give an empty list, not an exception.
    core::settings_at_start().DATA_DIR = tmp_.path() / "absent";
    EXPECT_TRUE(access::list_devices().empty());
}

TEST_F(DataDir, LiveFilePathGivesBackTheListedFile) {
    write_file(tmp_.path() / "live_live_x.csv", HEADER);
    ASSERT_EQ(access::list_devices(), std::vector<std::string>{"live_x"});
    // The optional equals the path only when it holds one, so this also checks that the id was
    // accepted.
    EXPECT_EQ(core::live_file_path("live_x"), tmp_.path() / "live_live_x.csv");
    // A file named live_.csv is listed with an empty id, yet that id is refused here: being listed
    // does not make an id usable for a path.
    EXPECT_FALSE(core::is_safe_device_id(""));
}

// ---- one attempt -------------------------------------------------------------------------------

TEST(LiveCsv, HeaderOnlyGivesColumnsWithoutRows) {
    Table t = parse(HEADER);
    EXPECT_EQ(t.rows, 0u);
    ASSERT_EQ(t.columns.size(), LIVE_COLUMNS.size());
    for (std::size_t i = 0; i < LIVE_COLUMNS.size(); ++i) {
        EXPECT_EQ(t.columns[i].name, LIVE_COLUMNS[i]);
        // The three value stores are checked together because an empty column must hold nothing in
        // any of them, whatever its kind.
        EXPECT_TRUE(t.columns[i].text.empty() && t.columns[i].real.empty() && t.columns[i].integer.empty());
    }
}

// A row longer than the header is dropped whole, while a shorter one is kept and its tail marked
// missing. The last row has 5 of 11 fields, so the six from rh_pct to src are missing, and it
// lands at index 2 because the twelve-field row takes no index.
TEST(LiveCsv, RowsWithTooManyFieldsAreSkippedAndShortRowsFilled) {
    Table t = parse(HEADER + row("2025-03-14T09:00:00", "1") +
                    "2025-03-14T09:00:01,2,1,2,3,4,5,6,7,ESP32_A,ws,extra\n" +                  // twelve fields
                    row("2025-03-14T09:00:02", "3") + "2025-03-14T09:00:03,4,50,1000.5,19\n");  // five fields
    ASSERT_EQ(t.rows, 3u);
    const auto& ts = col(t, "ts_ms");
    ASSERT_EQ(ts.kind, Kind::Integer);
    EXPECT_EQ(ts.integer, (std::vector<std::int64_t>{1, 3, 4}));
    EXPECT_EQ(col(t, "t_pc").text[2], "2025-03-14T09:00:03");
    EXPECT_EQ(col(t, "freq_hz").real[2], 50.0);
    EXPECT_EQ(col(t, "r2_ohm").real[2], 1000.5);
    EXPECT_EQ(col(t, "t_c").real[2], 19.0);
    for (const char* name : {"rh_pct", "p_hpa", "vbat", "soc"}) {
        EXPECT_TRUE(col(t, name).missing(2)) << name;
        // The full rows hold "45" and "87" for rh_pct and soc, which are integer texts; the one
        // missing value is what makes those columns real.
        EXPECT_EQ(col(t, name).kind, Kind::Real) << name;
    }
    EXPECT_TRUE(col(t, "deviceId").missing(2));
    EXPECT_TRUE(col(t, "src").missing(2));
    EXPECT_EQ(col(t, "deviceId").text[0], "ESP32_A");
}

TEST(LiveCsv, NumericFieldTexts) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* field;
        bool missing;
        double value;  // when not missing
    };
    // Two routes lead to missing: the exact missing markers, and text that is not a whole number
    // literal, such as "NAN", "12 " or "1e". Too large a value is not missing but infinite, and
    // too small a one becomes zero. No plain integer text is listed, since a lone one would make
    // the column Integer and fail the kind check.
    const std::vector<Case> cases = {
        {"None", true, 0},
        {"nan", true, 0},
        {"", true, 0},
        {"NaN", true, 0},
        {"-nan", true, 0},
        {"#N/A N/A", true, 0},
        {"1.#QNAN", true, 0},
        {"null", true, 0},
        {"NA", true, 0},
        {"inf", false, inf},
        {"-inf", false, -inf},
        {"Infinity", false, inf},
        {"+INF", false, inf},
        {"-iNfInItY", false, -inf},
        {"3.5", false, 3.5},
        {"5.", false, 5.0},
        {".5", false, 0.5},
        {"1e3", false, 1000.0},
        {"-2.5E-2", false, -0.025},
        {"+7.25", false, 7.25},
        {"1e999", false, inf},
        {"-1e999", false, -inf},
        {"1e-999", false, 0.0},
        // Texts a board may send that are not numbers: missing.
        {"abc", true, 0},
        {"true", true, 0},
        {"{}", true, 0},
        {"0x10", true, 0},
        {" 12", true, 0},
        {"12 ", true, 0},
        {"1e", true, 0},
        {".", true, 0},
        {"NAN", true, 0},
        {"infx", true, 0},
        {"--1", true, 0},
        {"1.2.3", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("field '") + c.field + "'");
        Table t = parse(HEADER + row("2025-03-14T09:00:00", "1", c.field));
        ASSERT_EQ(t.rows, 1u);
        const auto& vbat = col(t, "vbat");
        ASSERT_EQ(vbat.kind, Kind::Real);
        if (c.missing) {
            EXPECT_TRUE(vbat.missing(0));
        } else {
            EXPECT_EQ(vbat.real[0], c.value);
            // Equality alone takes 0.0 and -0.0 for the same, so the sign is compared apart; it
            // matters for "1e-999", which must give positive zero.
            EXPECT_EQ(std::signbit(vbat.real[0]), std::signbit(c.value));
        }
    }
}

// Rows read one after another keep their day's date: each text must still read as it reads alone.
TEST(LiveCsv, PcTimesReadInSequenceAsEachReadsAlone) {
    const std::vector<std::string> texts = {
        "2025-03-14T09:00:00",
        "2025-03-14T09:00:01",
        "2025-03-14T23:59:59",
        "2025-03-14T24:00:00",    // same date, hour out of range
        "2025-03-14T12:60:00",    // minute out of range
        "2025-03-14T12:00:60",    // second out of range
        "2025-03-14T12:0a:00",    // not a digit
        "2025-03-14 12:00:00",    // a space for the T
        "2025-03-14T12-00:00",    // wrong separator
        "2025-03-14T12:00:00.5",  // fractions of 1 to 6 digits
        "2025-03-14T12:00:00.123456",
        "2025-03-14T12:00:01.000001",
        "2025-03-14T12:00:00.1234567",  // 7 digits: not a time
        "2025-03-14T12:00:00.",         // a point without digits
        "2025-03-14T12:00:00.12a",      // not a digit
        "2025-03-14T12:00:00,5",        // a comma for the point
        "2025-03-16T01:02:03.25",       // a new day first met with a fraction
        "2025-03-16T01:02:04",
        "2025-03-14T12:00:0",    // too short
        "2025-03-14T12:00:00Z",  // one character more
        "2025-03-15T00:00:00",   // the next day
        "2025-03-14T08:00:00",   // back to the day before
        "2025-02-29T10:00:00",   // not a date
        "2025-02-29T10:00:01",   // still not a date after a refused one
        "2024-02-29T10:00:00",   // a leap day
        "",
        "2024-02-29T10:00:02",
    };
    // One reader serves the whole list, so what it keeps from one text is in place for the next.
    // The order is therefore part of the test: faulty clock times follow good ones of the same
    // date, and 2025-02-29 comes twice to show that a refused date is not kept as a good one. The
    // stateless parse_pc_time_iso gives the expected result.
    access::PcTimeReader reader;
    for (const std::string& t : texts) {
        SCOPED_TRACE(t);
        EXPECT_EQ(reader.read(t), access::parse_pc_time_iso(t));
    }
}

// A numeric column is Integer only if each of its fields is a present integer that fits 64 bits.
// One missing, decimal or larger value turns the whole column Real, the rows before it included:
// "987", "", "988" becomes 987.0, missing, 988.0.
TEST(LiveCsv, ColumnKindIsDecidedOverTheWholeFile) {
    struct Case {
        const char* name;
        std::vector<std::string> ts_fields;
        Kind kind;
        std::vector<double> values;  // NaN for missing
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Case> cases = {
        {"all integer texts", {"987", "-5", "+12"}, Kind::Integer, {987, -5, 12}},
        {"one empty field makes every value real", {"987", "", "988"}, Kind::Real, {987, nan, 988}},
        {"one None at the end", {"1", "2", "None"}, Kind::Real, {1, 2, nan}},
        {"one decimal text", {"1", "2.5", "3"}, Kind::Real, {1, 2.5, 3}},
        {"all missing is real", {"", "nan", "None"}, Kind::Real, {nan, nan, nan}},
        {"64-bit limits stay integer",
         {"9223372036854775807", "-9223372036854775808"},
         Kind::Integer,
         {9223372036854775807.0, -9223372036854775808.0}},
        {"beyond 64 bits turns real", {"1", "9223372036854775808"}, Kind::Real, {1, 9223372036854775808.0}},
        {"far beyond 64 bits", {"-123456789012345678901234567890"}, Kind::Real, {-1.2345678901234568e29}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = HEADER;
        for (const std::string& f : c.ts_fields) text += row("2025-03-14T09:00:00", f);
        Table t = parse(text);
        const auto& ts = col(t, "ts_ms");
        ASSERT_EQ(ts.kind, c.kind);
        ASSERT_EQ(t.rows, c.values.size());
        for (std::size_t i = 0; i < c.values.size(); ++i) {
            // NaN equals nothing, itself included, so an expected missing value is recognised with
            // isnan and checked through missing().
            if (std::isnan(c.values[i])) {
                EXPECT_TRUE(ts.missing(i));
            } else {
                // Both kinds are compared as doubles here. That cannot show a lost last digit:
                // 9223372036854775807 rounds to 9223372036854775808.0 as a double.
                EXPECT_EQ(ts.as_double(i), c.values[i]) << i;
            }
        }
    }
    // Integer values keep every digit.
    Table t = parse(HEADER + row("2025-03-14T09:00:00", "9007199254740993"));
    // 9007199254740993 is 2^53 + 1, the first positive integer a double cannot hold. It would come
    // back as ...992 if the value passed through a double on its way.
    EXPECT_EQ(col(t, "ts_ms").integer[0], 9007199254740993);
}

TEST(LiveCsv, MissingMarkersHoldInTextColumnsToo) {
    const std::vector<std::string> markers = {"",     "#N/A",   "#N/A N/A", "#NA",  "-1.#IND", "-1.#QNAN", "-NaN",
                                              "-nan", "1.#IND", "1.#QNAN",  "<NA>", "N/A",     "NA",       "NULL",
                                              "NaN",  "None",   "n/a",      "nan",  "null"};
    for (const std::string& m : markers) {
        // The marker is the last of the 11 fields. The empty one leaves the line ending in a
        // comma, which still counts as an eleventh, empty field and not as a short row.
        Table t = parse(HEADER + "2025-03-14T09:00:00,1,2,3,4,5,6,7,8,ESP32_A," + m + "\n");
        EXPECT_TRUE(col(t, "src").missing(0)) << "'" << m << "'";
    }
    // Exact and case-sensitive: these are texts.
    for (std::string text : {"none", "NONE", "Nan", "na", "nil", "N/A ", " NA"}) {
        Table t = parse(HEADER + "2025-03-14T09:00:00,1,2,3,4,5,6,7,8,ESP32_A," + text + "\n");
        ASSERT_FALSE(col(t, "src").missing(0)) << text;
        // The blanks in "N/A " and " NA" must survive: text fields are not trimmed, and that is
        // also why these two do not match a marker.
        EXPECT_EQ(col(t, "src").text[0], text);
    }
}

// The kind of a text column does not depend on its content: "12" under the unknown name note stays
// text. The PC time is not checked at this stage either, so "garbage" is kept as it stands. A name
// absent from the header gives a null pointer from find.
TEST(LiveCsv, TextColumnsAndExtraColumns) {
    Table t = parse("t_pc,ts_ms,note,deviceId\n2025-03-14T09:00:00,5,12,B\ngarbage,6,x y,C\n");
    ASSERT_EQ(t.rows, 2u);
    EXPECT_EQ(col(t, "t_pc").kind, Kind::Text);
    EXPECT_EQ(col(t, "t_pc").text[1], "garbage");
    EXPECT_EQ(col(t, "note").kind, Kind::Text);
    EXPECT_EQ(col(t, "note").text[0], "12");
    EXPECT_EQ(col(t, "note").text[1], "x y");
    EXPECT_EQ(t.find("src"), nullptr);
}

TEST(LiveCsv, LineEndsBlankLinesAndQuoting) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> ids;  // deviceId of each row, "<missing>" when missing
    };
    const std::string h = "t_pc,ts_ms,deviceId\n";
    // A line end is LF, CR LF or CR, and lines of blanks are passed over, even ahead of the
    // header. Quotes count only when they open a field; elsewhere they are ordinary characters. A
    // last line without its end is left out even if it looks complete, as "x,2,B" does, because
    // more of it may still be written.
    const std::vector<Case> cases = {
        {"LF", h + "x,1,A\nx,2,B\n", {"A", "B"}},
        {"CR LF", "t_pc,ts_ms,deviceId\r\nx,1,A\r\nx,2,B\r\n", {"A", "B"}},
        {"CR alone", "t_pc,ts_ms,deviceId\rx,1,A\rx,2,B\r", {"A", "B"}},
        {"blank lines everywhere", "\n \t\n\r\n" + h + "\n  \nx,1,A\n\t\nx,2,B\n\n", {"A", "B"}},
        {"comma inside quotes", h + "x,1,\"A,1\"\n", {"A,1"}},
        {"doubled quotes", h + "x,1,\"say \"\"hi\"\"\"\n", {"say \"hi\""}},
        {"line end inside quotes", h + "x,1,\"two\r\nlines\"\nx,2,B\n", {"two\r\nlines", "B"}},
        {"quote inside an unquoted field", h + "x,1,a\"b\"\n", {"a\"b\""}},
        {"text after a closing quote", h + "x,1,\"ab\"cd\n", {"abcd"}},
        {"quoted empty field is missing", h + "x,1,\"\"\n", {"<missing>"}},
        {"quoted missing marker is missing", h + "x,1,\"None\"\n", {"<missing>"}},
        {"UTF-8 texts", h + "x,1,\xc3\xa9t\xc3\xa9 \xf0\x9f\x90\x9f\n", {"\xc3\xa9t\xc3\xa9 \xf0\x9f\x90\x9f"}},
        {"half-written last line", h + "x,1,A\nx,2,B", {"A"}},
        {"half-written quoted last line", h + "x,1,A\nx,2,\"B", {"A"}},
        {"last line ended by CR", h + "x,1,A\nx,2,B\r", {"A", "B"}},
        {"last line of blanks", h + "x,1,A\n   ", {"A"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = access::parse_live_csv(c.text);
        ASSERT_TRUE(t.has_value());
        ASSERT_EQ(t->rows, c.ids.size());
        EXPECT_EQ(t->columns.size(), 3u);
        const auto& ids = col(*t, "deviceId");
        for (std::size_t i = 0; i < c.ids.size(); ++i) {
            // Quoting does not protect a marker: an empty or None field inside quotes is missing
            // too, so missing() is asked before the text is looked at.
            EXPECT_EQ(ids.missing(i) ? "<missing>" : ids.text[i], c.ids[i]) << i;
        }
    }
}

TEST(LiveCsv, HeaderFieldsAreTakenAsTheyStand) {
    // Names are matched exactly. The blanks around t_pc stay part of the name, and the quoted
    // comma makes "ts,ms" a single, unknown name, so its value 2 stays text while 3 under soc is
    // read as an integer.
    Table t = parse("  t_pc ,\"ts,ms\",soc\n1,2,3\n");
    ASSERT_EQ(t.columns.size(), 3u);
    EXPECT_EQ(t.columns[0].name, "  t_pc ");
    EXPECT_EQ(t.columns[1].name, "ts,ms");
    EXPECT_EQ(t.columns[0].kind, Kind::Text);
    EXPECT_EQ(t.columns[1].kind, Kind::Text);
    EXPECT_EQ(t.columns[2].kind, Kind::Integer);
}

TEST(LiveCsv, FailedAttempts) {
    // An attempt fails as a whole, with no partial table, when no complete header line is found or
    // when the bytes are not valid UTF-8. 0xFF never occurs in UTF-8, C0 80 is a two-byte form of
    // U+0000, ED A0 80 stands for U+D800, and the C3 of the last case is followed by a comma where
    // a continuation byte is due.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"blank lines only", "\n  \n\t\r\n"},
        {"header without line end", "t_pc,ts_ms"},
        {"invalid byte", HEADER + "2025-03-14T09:00:00,1,2,3,4,5,6,7,8,A\xff,ws\n"},
        {"overlong form", HEADER + "2025-03-14T09:00:00,1,2,3,4,5,6,7,8,A\xc0\x80,ws\n"},
        {"surrogate", HEADER + "2025-03-14T09:00:00,1,2,3,4,5,6,7,8,A\xed\xa0\x80,ws\n"},
        {"cut sequence", HEADER + "2025-03-14T09:00:00,1,2,3,4,5,6,7,8,A\xc3,ws\n"},
    };
    for (const auto& [name, text] : cases) {
        EXPECT_FALSE(access::parse_live_csv(text).has_value()) << name;
    }
}

// A power cut during an append can leave a row cut inside a quoted field. The reader gets past
// such a row, whether the station closed it afterwards or an older one appended rows after it,
// and reads every row after it; a torn row at the very end is still being written for all it knows.
TEST_F(DataDir, ATornQuotedRowHidesNoRowAfterIt) {
    const std::string r1 = "2025-03-14T09:00:00,1,2,3,4,5,6,7,8,A,ws\n";
    const std::string r2 = "2025-03-14T09:00:01,2,2,3,4,5,6,7,8,A,ws\n";
    const std::string r3 = "2025-03-14T09:00:02,3,2,3,4,5,6,7,8,A,ws\n";
    // Nine plain fields, then a quote that is never closed; read by the quoting rule alone, the
    // field would swallow the rows behind it. Its device time 9 must appear in no result.
    const std::string torn = "2025-03-14T09:00:0,9,2,3,4,5,6,7,8,\"A,B";
    // The closing quote ends the field and eleven commas follow. The row then has 10 + 11 = 21
    // fields, and even a row torn in its first field would reach 12, more than the 11 of the
    // header, so it is skipped as too long.
    const std::string closed = torn + "\"" + std::string(11, ',') + "\n";
    // With no line end after the torn text, r2 continues the same line and is lost with it, so 1
    // and 3 remain. With CR LF in between, r2 starts its own line and is read. When nothing
    // follows, the torn row is simply left out, as any unfinished last row is.
    const struct {
        const char* name;
        std::string text;
        std::vector<std::int64_t> ts;
    } cases[] = {
        {"torn last row, nothing after it", HEADER + r1 + torn, {1}},
        {"torn last row with a line end in its field", HEADER + r1 + torn + "\n", {1}},
        {"closed by the station, rows after it", HEADER + r1 + closed + r2 + r3, {1, 2, 3}},
        {"rows appended after it by an older station", HEADER + r1 + torn + r2 + r3, {1, 3}},
        {"CR LF line ends", HEADER + r1 + torn + "\r\n" + r2, {1, 2}},
    };
    for (const auto& c : cases) {
        // Each text goes through the in-memory parser and the file reader, which must give the
        // same rows.
        for (bool from_file : {false, true}) {
            std::optional<Table> t;
            if (from_file) {
                write_file(tmp_.path() / "live_T.csv", c.text);
                t = access::read_live_csv(tmp_.path() / "live_T.csv");
            } else {
                t = access::parse_live_csv(c.text);
            }
            ASSERT_TRUE(t.has_value()) << c.name << (from_file ? " (file)" : "");
            const auto& ts = col(*t, "ts_ms");
            ASSERT_EQ(t->rows, c.ts.size()) << c.name;
            for (std::size_t i = 0; i < c.ts.size(); ++i) EXPECT_EQ(ts.integer[i], c.ts[i]) << c.name << " row " << i;
        }
    }
}

// Compares two tables column by column (NaN equal to NaN).
void expect_same_table(const Table& a, const Table& b) {
    // A failed ASSERT leaves only this helper, not the test that called it. The sizes are asserted
    // first because the loops below index both tables with the counts of the first.
    ASSERT_EQ(a.rows, b.rows);
    ASSERT_EQ(a.columns.size(), b.columns.size());
    for (std::size_t c = 0; c < a.columns.size(); ++c) {
        const auto& x = a.columns[c];
        const auto& y = b.columns[c];
        ASSERT_EQ(x.name, y.name);
        ASSERT_EQ(x.kind, y.kind) << x.name;
        EXPECT_EQ(x.text, y.text) << x.name;
        EXPECT_EQ(x.integer, y.integer) << x.name;
        EXPECT_EQ(x.valid, y.valid) << x.name;
        ASSERT_EQ(x.real.size(), y.real.size());
        for (std::size_t r = 0; r < x.real.size(); ++r) {
            // If only the second value is NaN, the comparison in the other branch fails, so a
            // mismatch is caught either way round.
            if (std::isnan(x.real[r])) {
                EXPECT_TRUE(std::isnan(y.real[r]));
            } else {
                EXPECT_EQ(x.real[r], y.real[r]);
            }
        }
    }
}

TEST_F(DataDir, FileReadInPiecesMatchesTheTextReadWhole) {
    // Several MB with quoted multi-line fields, CR LF and blank lines, so records straddle the
    // reader's buffer boundaries in every way; one field longer than the buffer.
    std::string text = "t_pc,ts_ms,freq_hz,deviceId,src\r\n";
    // The varying pieces make the row length change, which spreads the record ends over many
    // offsets. Rows 0, 97, 194 and so on have an empty freq_hz and a quoted deviceId with a line
    // end, a comma and doubled quotes inside.
    for (int i = 0; i < 60000; ++i) {
        text += "2025-03-14T09:00:00,";
        text += std::to_string(i);
        text += i % 97 == 0 ? ",,\"multi\r\nline, \"\"quoted\"\"\"," : ",1.5,plain\xc3\xa9,";
        text += i % 5 == 0 ? "\r\n" : "\n";
        if (i % 1000 == 0) text += "\n \n";
        // This row comes right after row 30000 and so has index 30001; its deviceId is 3 MiB long.
        if (i == 30000) text += "x,1,2,\"" + std::string(3 << 20, 'z') + "\",ws\n";
    }
    text += "2025-03-14T09:00:00,1,2,half";
    fs::path file = tmp_.path() / "live_big.csv";
    write_file(file, text);
    auto whole = access::parse_live_csv(text);
    auto pieces = access::read_live_csv(file);
    ASSERT_TRUE(whole && pieces);
    // 60000 rows from the loop plus the long one; the half line at the end has no line end and is
    // not counted.
    EXPECT_EQ(pieces->rows, 60001u);
    expect_same_table(*whole, *pieces);
    EXPECT_EQ(col(*pieces, "deviceId").text[97], "multi\r\nline, \"quoted\"");
    // Index 97 above lies before the inserted long row and is not shifted by it; rows from 30001
    // of the loop on are one place further down.
    EXPECT_EQ(col(*pieces, "deviceId").text[30001].size(), std::size_t{3} << 20);
}

// ---- tolerant read and its cache ---------------------------------------------------------------

TEST_F(DataDir, ZeroByteFileFallsBackToTheLastGoodTable) {
    fs::path file = live("A");
    write_file(file, "");
    auto t0 = std::chrono::steady_clock::now();
    // This must run before any good read of the path: with no earlier table to fall back on, the
    // caller still gets a table, an empty one, and not a null pointer.
    access::TablePtr never_read = access::_read_csv_safe(file);
    auto spent = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(never_read->empty());
    EXPECT_TRUE(never_read->columns.empty());
    // Two pauses of 30 ms make 60 ms; the bound of 55 leaves a little room for the clock.
    EXPECT_GE(spent, std::chrono::milliseconds(55)) << "two failed attempts pause 30 ms each";
    // A failed read leaves no cache entry, so the empty table can never later pass for the last
    // good one.
    EXPECT_EQ(access::cached_table(file), nullptr);

    write_file(file, HEADER + row("2025-03-14T09:00:00", "1") + row("2025-03-14T09:00:01", "2"));
    access::TablePtr good = access::_read_csv_safe(file);
    ASSERT_EQ(good->rows, 2u);
    EXPECT_EQ(access::cached_table(file), good);

    // No bytes, blank lines only, and a full header followed by an invalid byte. Comparing
    // pointers shows that the cached table itself is handed back, not an equal copy.
    for (const std::string& bad : {std::string(), std::string("\n\n"), HEADER + "x,\xff\n"}) {
        write_file(file, bad);
        EXPECT_EQ(access::_read_csv_safe(file), good) << "the very table last read";
    }
    fs::remove(file);
    // A deleted file is treated like an unreadable one, so callers keep getting the old table
    // after the file is gone.
    EXPECT_EQ(access::_read_csv_safe(file), good);

    // A later good read replaces the entry whole; the earlier table stays as it was.
    write_file(file, HEADER + row("2025-03-14T09:00:02", "3"));
    access::TablePtr newer = access::_read_csv_safe(file);
    EXPECT_EQ(newer->rows, 1u);
    EXPECT_EQ(access::cached_table(file), newer);
    // The cache gets a new table and the old one is not written to, so a caller may go on using a
    // table it holds while newer reads take place.
    EXPECT_EQ(good->rows, 2u);
    EXPECT_EQ(col(*good, "ts_ms").integer, (std::vector<std::int64_t>{1, 2}));
}

// Zero rows is a valid state, unlike zero bytes: the header-only table is cached and so would
// replace an older one.
TEST_F(DataDir, HeaderOnlyFileIsAGoodRead) {
    fs::path file = live("A");
    write_file(file, HEADER);
    access::TablePtr t = access::_read_csv_safe(file);
    EXPECT_EQ(t->rows, 0u);
    EXPECT_EQ(t->columns.size(), 11u);
    EXPECT_EQ(access::cached_table(file), t);
}

// Readers racing an appending writer see whole rows only: a line without its end is left out.
TEST_F(DataDir, ReadsDuringAppendsSeeOnlyWholeRows) {
    fs::path file = live("A");
    write_file(file, HEADER);
    std::atomic<bool> done{false};
    constexpr int ROWS = 3000;
    std::thread writer([&] {
        for (int i = 0; i < ROWS; ++i) {
            // The row number is written twice, near the start and near the end, on either side of
            // the cut. Both numbers always have seven digits, so one cut short cannot equal the
            // value expected for its row.
            std::string r = "2025-03-14T09:00:00," + std::to_string(1000000 + i) + ",1,2,3,4,5,6," +
                            std::to_string(2000000 + i) + ",ESP32_A,ws\n";
            std::ofstream out(file, std::ios::app | std::ios::binary);
            // Two writes with a flush between them: a reader may catch the row half written.
            out << r.substr(0, r.size() / 2) << std::flush;
            out << r.substr(r.size() / 2) << std::flush;
        }
        done = true;
    });
    std::vector<std::thread> readers;
    std::atomic<int> bad{0}, reads{0};
    for (int k = 0; k < 2; ++k) {
        readers.emplace_back([&] {
            // The readers stop when the writer is done or after 2000 reads, whichever comes first,
            // so the test ends even if the writer is slow.
            for (int n = 0; n < 2000 && !done; ++n) {
                access::TablePtr t = access::_read_csv_safe(file);
                ++reads;
                const auto* ts = t->find("ts_ms");
                const auto* soc = t->find("soc");
                const auto* src = t->find("src");
                if (t->rows == 0) continue;
                // The kind is checked before the integers are indexed. It is a test in itself: a
                // half row let through without its soc would turn that column Real.
                if (!ts || !soc || !src || ts->kind != Kind::Integer || soc->kind != Kind::Integer) {
                    ++bad;
                    continue;
                }
                for (std::size_t r = 0; r < t->rows; ++r) {
                    // Row r must hold number r, so a skipped, repeated or cut row shows at the
                    // first place where the two part.
                    if (ts->integer[r] != 1000000 + static_cast<std::int64_t>(r) ||
                        soc->integer[r] != 2000000 + static_cast<std::int64_t>(r) || src->text[r] != "ws") {
                        ++bad;
                        break;
                    }
                }
            }
        });
    }
    writer.join();
    for (auto& r : readers) r.join();
    EXPECT_EQ(bad, 0);
    // Guards against an empty pass: with no read made, bad would be zero as well.
    EXPECT_GT(reads, 0);
    // With the writer joined, the last row has its line end and the file must read in full.
    EXPECT_EQ(access::_read_csv_safe(file)->rows, static_cast<std::size_t>(ROWS));
}

// Large reads reuse the storage of tables let go; a reused table must hold only the new file.
TEST_F(DataDir, ReadsReusingStorageHoldOnlyTheNewFile) {
    fs::path file = live("A");
    auto write_version = [&](std::size_t version, std::size_t rows) {
        std::string text = HEADER;
        for (std::size_t i = 0; i < rows; ++i) {
            // The gaps move with the version: rows 4, 9, 14 in version 1, rows 3, 8, 13 in version
            // 2. A row missing in one version is thus filled in the next, and a flag, number or
            // string left from reused storage would show.
            bool gap = (i + version) % 5 == 0;
            text += "2025-03-14T09:00:00," + std::to_string(version * 1000000 + i) + ",1,2,3,4,5,6," +
                    (gap ? std::string() : std::to_string(i)) + "," +
                    (gap ? std::string() : "device_with_a_long_name_" + std::to_string(version)) + "," +
                    (i % 3 == 0 ? "ws" : "") + "\n";
        }
        write_file(file, text);
    };
    for (std::size_t version = 1; version <= 5; ++version) {
        // Sizes go up and down, so kept strings outnumber or fall short of the new rows.
        const std::size_t rows = version % 2 == 1 ? 40000 : 25000;
        write_version(version, rows);
        // The pointer is dropped at the end of each round, so an older table can be let go, and
        // its storage used again, once the cache has moved on to a newer one.
        access::TablePtr t = access::_read_csv_safe(file);
        ASSERT_EQ(t->rows, rows);
        const auto& ts = col(*t, "ts_ms");
        const auto& soc = col(*t, "soc");
        const auto& id = col(*t, "deviceId");
        const auto& src = col(*t, "src");
        ASSERT_EQ(ts.kind, Kind::Integer);
        // The texts are integers, but a fifth of them are missing, which makes the column Real;
        // the first version already has its gap at row 4.
        ASSERT_EQ(soc.kind, Kind::Real);
        // The exact size matters after a larger version: strings kept from its 40000 rows must not
        // remain behind the 25000 new ones.
        ASSERT_EQ(id.text.size(), rows);
        for (std::size_t i = 0; i < rows; ++i) {
            bool gap = (i + version) % 5 == 0;
            // The version is part of the number, so row 7 of version 2 must read 2000007; a value
            // left from version 1 would be 1000007.
            ASSERT_EQ(ts.integer[i], static_cast<std::int64_t>(version * 1000000 + i));
            ASSERT_EQ(soc.missing(i), gap) << version << " " << i;
            if (!gap) {
                ASSERT_EQ(soc.real[i], i);
            }
            ASSERT_EQ(id.missing(i), gap);
            // A missing text must also be empty: the long id of an earlier version may not linger
            // behind the missing flag.
            ASSERT_EQ(id.text[i], gap ? "" : "device_with_a_long_name_" + std::to_string(version));
            ASSERT_EQ(src.missing(i), i % 3 != 0);
            ASSERT_EQ(src.text[i], i % 3 == 0 ? "ws" : "");
        }
    }
}

// Threads reading large files at once share the kept storage; each gets its own file whole.
TEST_F(DataDir, ConcurrentLargeReadsStayApart) {
    const std::vector<std::string> ids = {"A", "B"};
    const std::size_t rows = 20000;
    for (std::size_t k = 0; k < ids.size(); ++k) {
        std::string text = HEADER;
        for (std::size_t i = 0; i < rows; ++i) {
            // The last digit of soc tells the files apart: row 12 holds 120 in A and 121 in B, so
            // a single value from the wrong file is noticed.
            text += "2025-03-14T09:00:00," + std::to_string(i) + ",1,2,3,4,5,6," + std::to_string(i * 10 + k) +
                    ",board_" + ids[k] + "_with_a_long_name,ws\n";
        }
        write_file(live(ids[k]), text);
    }
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int n = 0; n < 3; ++n) {
        // The thread number is captured by value because the loop goes on changing n; the rest is
        // captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, n] {
            for (int round = 0; round < 8; ++round) {
                // Three threads over two files: in round 0 they take A, B and A, in round 1 B, A
                // and B. Different files and the same file are thus both read at about the same
                // time.
                std::size_t k = static_cast<std::size_t>(n + round) % ids.size();
                access::TablePtr t = access::_read_csv_safe(live(ids[k]));
                const auto* soc = t->find("soc");
                const auto* id = t->find("deviceId");
                if (t->rows != rows || !soc || !id || soc->kind != Kind::Integer) {
                    ++bad;
                    continue;
                }
                for (std::size_t i = 0; i < rows; ++i) {
                    if (soc->integer[i] != static_cast<std::int64_t>(i * 10 + k) ||
                        id->text[i] != "board_" + ids[k] + "_with_a_long_name") {
                        ++bad;
                        break;
                    }
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad, 0);
}

// A record longer than the read buffer grows it; the grown buffer is given back after the read.
TEST_F(DataDir, ALongRecordDoesNotKeepItsBuffer) {
    fs::path file = live("A");
    // The quoted field is 40 MiB, ten times the 4 MiB allowed for the buffer afterwards, so a
    // buffer kept at its grown size cannot pass.
    write_file(file, HEADER + "2025-03-14T09:00:00,1,2,3,4,5,6,7,8,\"" + std::string(40 << 20, 'z') + "\",ws\n");
    auto t = access::read_live_csv(file);
    ASSERT_TRUE(t);
    EXPECT_EQ(col(*t, "deviceId").text[0].size(), std::size_t{40} << 20);
    EXPECT_LE(access::reader_buffer_bytes(), std::size_t{4} << 20);
    write_file(file, HEADER + "2025-03-14T09:00:00,1,2,3,4,5,6,7,8,A,ws\n");
    EXPECT_EQ(access::read_live_csv(file)->rows, 1u);
    // Without this check, giving the buffer back after each read would also pass the upper bound
    // above.
    EXPECT_GT(access::reader_buffer_bytes(), 0u) << "an ordinary read keeps its buffer";
}

}  // namespace
