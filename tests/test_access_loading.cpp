// One row per reading, PC-time order, loading of one board and of a selection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "access/catalogue.hpp"
#include "access/csv_text.hpp"
#include "access/loading.hpp"
#include "core/device_id.hpp"
#include "core/settings.hpp"
#include "tests/support/live_data.hpp"
#include "tests/support/station.hpp"

using namespace nh3;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;
using access::Kind;
using access::Table;
using access::TablePtr;
using testsupport::col;
using testsupport::write_file;

// The eleven names stand in the order in which row() writes its values. The text ends in a line
// end because bodies are appended to it directly.
const std::string HEADER = "t_pc,ts_ms,freq_hz,r2_ohm,t_c,rh_pct,p_hpa,vbat,soc,deviceId,src\n";

// Tests put files under tmp_.path() and then load by board id alone, so they count on OwnDataDir
// to make that folder the one the loaders look in.
class DataDir : public ::testing::Test {
protected:
    // The body has to be whole lines, as row() writes them, because the reader leaves out a last
    // line without a line end. An empty body gives a file with the header line and nothing else.
    void live(std::string_view id, const std::string& body) {
        write_file(tmp_.path() / core::live_file_name(id), HEADER + body);
    }

    testsupport::OwnDataDir tmp_;
};

// A live row; `r2` tells rows apart in the expectations.
std::string row(std::string_view t_pc, std::string_view ts, std::string_view r2, std::string_view id = "ESP32_A",
                std::string_view src = "ws") {
    // Apart from the five arguments every field is fixed, so two rows with the same id and the
    // same device time are one reading exactly when their r2 texts agree. The arguments go in
    // unquoted: a comma inside one would shift the fields after it.
    std::string r;
    r.append(t_pc).append(",").append(ts).append(",50,").append(r2).append(",21.5,45,1013.25,3.9,87,");
    r.append(id).append(",").append(src).append("\n");
    return r;
}

// A test passes its own header to get a table that lacks columns or carries extra ones. That
// header must bring its own line end, since the body follows it directly.
Table parsed(const std::string& body, const std::string& header = HEADER) {
    return testsupport::parsed_live_csv(header + body);
}

// The r2 values of the rows, in order, as whole numbers.
std::vector<long> r2s(const Table& t) {
    // as_double serves integer and real columns alike, so the caller need not know which kind the
    // file produced. Use it on rows whose r2 is present: rounding a NaN gives no defined number.
    std::vector<long> out;
    const auto& c = col(t, "r2_ohm");
    for (std::size_t r = 0; r < t.rows; ++r) out.push_back(std::lround(c.as_double(r)));
    return out;
}

// PC times as view text, "" for missing.
std::vector<std::string> pc_texts(const Table& t) {
    // Needs a table that has been through prefer_ws_rows or a loader. Straight from the parser
    // t_pc is still a text column and has no integer values to read.
    std::vector<std::string> out;
    const auto& c = col(t, "t_pc");
    for (std::size_t r = 0; r < t.rows; ++r) out.push_back(c.valid[r] ? access::pc_time_text(c.integer[r]) : "");
    return out;
}

// ---- reconciliation ----------------------------------------------------------------------------

// Live rows with one more column, `tag`, carried along and no part of a reading: it tells rows
// apart in the expectations whatever their measurements.
const std::string TAGGED_HEADER = "t_pc,ts_ms,freq_hz,r2_ohm,t_c,rh_pct,p_hpa,vbat,soc,deviceId,src,tag\n";

// The default r2 makes rows equal in every measurement, so a case that leaves it out is about
// times, ids or source alone.
std::string tagged(std::string_view tag, std::string_view t_pc, std::string_view ts, std::string_view r2 = "1000",
                   std::string_view id = "ESP32_A", std::string_view src = "ws") {
    std::string r;
    r.append(t_pc).append(",").append(ts).append(",50,").append(r2).append(",21.5,45,1013.25,3.9,87,");
    r.append(id).append(",").append(src).append(",").append(tag).append("\n");
    return r;
}

std::vector<std::string> tags(const Table& t) {
    // The parser keeps columns it has no numeric meaning for as text, so a tag such as "1" comes
    // back as the same text and not as a number.
    const auto& c = col(t, "tag");
    std::vector<std::string> out;
    for (std::size_t r = 0; r < t.rows; ++r) out.push_back(c.text[r]);
    return out;
}

// Two rows are one reading only when the board sent it again: same device id, same device time
// and the same text in every measurement field; without device time, an exact copy (PC time
// included). Of one reading's rows the earliest by PC time stays.
TEST(PreferWsRows, OneRowPerReadingInPcTimeOrder) {
    struct Case {
        const char* name;
        std::string body;
        std::vector<std::string> kept;  // tags of the rows kept, in order
    };
    // The re-send after a clock restart shows why comparing with the latest row of the same device
    // time would not do. Row d (device time 1000, r2 1) follows c (1000, r2 3) but repeats a, so
    // it must be matched against every earlier row of that device time. In the ordering case, row
    // 5 carries 30 February; it counts as undated and stands behind row 2, the other undated one.
    const std::vector<Case> cases = {
        {"a re-send at a later PC time: one row",
         tagged("a", "2025-03-14T09:00:00", "100") + tagged("b", "2025-03-14T09:00:05", "100"),
         {"a"}},
        {"a clock restart: new values at repeated device times all show",
         tagged("a", "2025-03-14T09:00:00", "1000", "1") + tagged("b", "2025-03-14T09:00:01", "2000", "2") +
             tagged("c", "2025-03-14T10:00:00", "1000", "3") + tagged("d", "2025-03-14T10:00:01", "2000", "4") +
             tagged("e", "2025-03-14T10:00:02", "3000", "5"),
         {"a", "b", "c", "d", "e"}},
        {"two readings in one millisecond with different values: both",
         tagged("a", "2025-03-14T09:00:00", "7", "1") + tagged("b", "2025-03-14T09:00:00", "7", "1.5"),
         {"a", "b"}},
        {"a re-send of a row sent before a clock restart: one row",
         tagged("a", "2025-03-14T09:00:00", "1000", "1") + tagged("b", "2025-03-14T09:00:01", "2000", "2") +
             tagged("c", "2025-03-14T09:00:02", "1000", "3") + tagged("d", "2025-03-14T09:00:03", "1000", "1") +
             tagged("e", "2025-03-14T09:00:04", "2000", "2"),
         {"a", "b", "c"}},
        {"rows without device time: each shows, same values or not",
         tagged("a", "2025-03-14T09:00:00", "") + tagged("b", "2025-03-14T09:00:01", "None") +
             tagged("c", "2025-03-14T09:00:02", "nan") + tagged("d", "2025-03-14T09:00:03", "") +
             tagged("e", "2025-03-14T09:00:03", "", "2"),
         {"a", "b", "c", "d", "e"}},
        {"an exact copy without device time: one row",
         tagged("a", "2025-03-14T09:00:00", "") + tagged("b", "2025-03-14T09:00:01", "") +
             tagged("c", "2025-03-14T09:00:00", ""),
         {"a", "b"}},
        {"the earliest PC time stays even when it stands later in the file",
         tagged("a", "2025-03-14T09:00:09", "7") + tagged("b", "2025-03-14T09:00:01", "7"),
         {"b"}},
        {"equal PC times: the earlier in the file stays",
         tagged("a", "2025-03-14T09:00:00", "7") + tagged("b", "2025-03-14T09:00:00", "7"),
         {"a"}},
        {"a dated row wins over an undated one of the same reading",
         tagged("a", "garbage", "7") + tagged("b", "2025-03-14T09:00:03", "7"),
         {"b"}},
        {"undated rows of one reading: the first in the file stays",
         tagged("a", "", "7") + tagged("b", "bad", "7") + tagged("c", "2025-03-14T09:00:00", "8"),
         {"c", "a"}},
        {"different device ids with one reading are different readings",
         tagged("a", "2025-03-14T09:00:00", "7", "1000", "A") + tagged("b", "2025-03-14T09:00:01", "7", "1000", "B"),
         {"a", "b"}},
        {"missing device ids count as equal",
         tagged("a", "2025-03-14T09:00:00", "7", "1000", "") + tagged("b", "2025-03-14T09:00:01", "7", "1000", "None"),
         {"a"}},
        {"source tags do not rank and are no part of a reading",
         tagged("a", "2025-03-14T09:00:00", "7", "1000", "A", "tcp") +
             tagged("b", "2025-03-14T09:00:01", "7", "1000", "A", "ws"),
         {"a"}},
        {"ordered by PC time, equal times in file order, undated last in file order",
         tagged("1", "2025-03-14T09:00:05", "1") + tagged("2", "", "2") + tagged("3", "2025-03-14T09:00:01", "3") +
             tagged("4", "2025-03-14T09:00:05", "4") + tagged("5", "2025-02-30T09:00:00", "5") +
             tagged("6", "2025-03-14T09:00:01", "6"),
         {"3", "6", "1", "4", "2", "5"}},
        {"a reading is its texts: -0.0 and 0.0 are two device times",
         tagged("a", "2025-03-14T09:00:00", "-0.0") + tagged("b", "2025-03-14T09:00:01", "0.0") +
             tagged("c", "2025-03-14T09:00:02", "0.0"),
         {"a", "b"}},
        {"a reading is its texts: 5 and 5.0 are two device times",
         tagged("a", "2025-03-14T09:00:00", "5") + tagged("b", "2025-03-14T09:00:01", "5.0"),
         {"a", "b"}},
        {"one measurement apart in its last digit: two readings",
         tagged("a", "2025-03-14T09:00:00", "9", "1000.25") + tagged("b", "2025-03-14T09:00:01", "9", "1000.26"),
         {"a", "b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Kept in a named table so that the reconciliation gets an ordinary parsed file, with t_pc
        // still text; the kind check below shows that the result carries real date-times instead.
        Table as_read = parsed(c.body, TAGGED_HEADER);
        TablePtr t = access::prefer_ws_rows(as_read);
        EXPECT_EQ(tags(*t), c.kept);
        EXPECT_EQ(col(*t, "t_pc").kind, Kind::DateTime);
    }
}

// A PC time that cannot be read makes the value missing but does not cost the row its place in the
// table.
TEST(PreferWsRows, PcTimeTexts) {
    struct Case {
        const char* text;
        const char* shown;  // "" for missing
    };
    // The refused texts fall into two groups. Some have the right shape but name no real moment:
    // 2025 is no leap year, 2100 is divisible by 100 but not by 400, and hour 24 or second 60 is
    // out of range. The others break the shape: a blank instead of T, one-digit months, no
    // seconds, a zone suffix, or a point without digits after it.
    const std::vector<Case> cases = {
        {"2025-03-14T09:26:53", "2025-03-14 09:26:53"},
        {"2024-02-29T23:59:59", "2024-02-29 23:59:59"},
        {"2000-01-01T00:00:00", "2000-01-01 00:00:00"},
        {"2025-03-14T09:26:53.25", "2025-03-14 09:26:53.250000"},  // foreign files may carry a fraction
        {"2025-02-29T10:00:00", ""},
        {"2100-02-29T10:00:00", ""},
        {"2025-04-31T10:00:00", ""},
        {"2025-03-14T24:00:00", ""},
        {"2025-03-14T09:60:00", ""},
        {"2025-03-14T09:00:60", ""},
        {"2025-13-01T09:00:00", ""},
        {"2025-03-14 09:26:53", ""},
        {"2025-3-14T09:26:53", ""},
        {"2025-03-14T09:26", ""},
        {"2025-03-14T09:26:53Z", ""},
        {"2025-03-14T09:26:53+01:00", ""},
        {"2025-03-14T09:26:53.", ""},
        {"0000-01-01T00:00:00", ""},
        {"", ""},
    };
    std::string body;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The index serves twice. As device time it makes every row its own reading, so none is
        // dropped as a re-send; as r2 it leads from a result row back to its case.
        body += row(cases[i].text, std::to_string(i), std::to_string(i));
    }
    TablePtr t = access::prefer_ws_rows(parsed(body));
    // Checked before the loop because a dropped row would otherwise go unnoticed: the loop visits
    // only the rows that came back.
    ASSERT_EQ(t->rows, cases.size());
    const auto& pc = col(*t, "t_pc");
    const auto& r2 = col(*t, "r2_ohm");
    for (std::size_t r = 0; r < t->rows; ++r) {
        // Rows return in PC-time order, so position r is not case r. The first row, for example,
        // is the one from the year 2000, which is case 2.
        const Case& c = cases[static_cast<std::size_t>(r2.as_double(r))];
        EXPECT_EQ(pc.valid[r] ? access::pc_time_text(pc.integer[r]) : "", c.shown) << c.text;
    }
}

TEST(PreferWsRows, AddsAbsentColumnsAndLeavesItsArgumentAlone) {
    // The two rows agree in everything but PC time and stand in reverse order, so the result shows
    // both that neither is taken for a copy and that they are sorted.
    Table as_read = parsed("2025-03-14T09:00:02,1\n2025-03-14T09:00:01,1\n", "t_pc,r2_ohm\n");
    // A copy taken beforehand, since the original is what the call might change.
    Table before = as_read;
    TablePtr t = access::prefer_ws_rows(as_read);
    ASSERT_EQ(t->rows, 2u) << "without ts_ms every row is its own reading";
    EXPECT_EQ(pc_texts(*t), (std::vector<std::string>{"2025-03-14 09:00:01", "2025-03-14 09:00:02"}));
    EXPECT_EQ(col(*t, "src").text, (std::vector<std::string>{"ws", "ws"}));
    EXPECT_EQ(col(*t, "deviceId").text, (std::vector<std::string>{"UNK", "UNK"}));
    // With no value at all the added column is real, the same kind the parser gives a numeric
    // column whose fields are all missing.
    EXPECT_EQ(col(*t, "ts_ms").kind, Kind::Real);
    EXPECT_TRUE(col(*t, "ts_ms").missing(0) && col(*t, "ts_ms").missing(1));
    // The table given is untouched.
    ASSERT_EQ(as_read.columns.size(), before.columns.size());
    EXPECT_EQ(col(as_read, "t_pc").kind, Kind::Text);
    EXPECT_EQ(col(as_read, "t_pc").text, col(before, "t_pc").text);
    EXPECT_EQ(as_read.find("src"), nullptr);

    Table empty = parsed("");
    TablePtr e = access::prefer_ws_rows(empty);
    EXPECT_TRUE(e->empty());
    // The header already names all eleven columns, so nothing is added even though there are no
    // rows.
    EXPECT_EQ(e->columns.size(), 11u);
}

TEST(PreferWsRows, WithoutPcTimeColumnEveryRowGetsTheLoadTime) {
    // The last six digits, 123456, are the microseconds within the second; the check at the end
    // looks for them.
    auto moment = std::chrono::system_clock::time_point(std::chrono::microseconds(1741944413123456));
    // The lambda refers to moment, which is declared first and therefore outlives the override.
    core::ClockOverride clock([&] { return moment; });
    TablePtr t = access::prefer_ws_rows(parsed("1,ESP32_A\n2,ESP32_A\n1,ESP32_A\n", "ts_ms,deviceId\n"));
    // Rows one and three share id and device time and differ in nothing else, so three lines
    // become two readings.
    ASSERT_EQ(t->rows, 2u);
    const auto& pc = col(*t, "t_pc");
    EXPECT_EQ(pc.kind, Kind::DateTime);
    // The expected value goes through the same local-time conversion, which keeps the test
    // independent of the machine's time zone.
    EXPECT_EQ(pc.integer[0], access::local_datetime(moment));
    EXPECT_EQ(pc.integer[1], access::local_datetime(moment));
    EXPECT_EQ(pc.integer[0] % 1000000, 123456) << "to the microsecond";
}

// A plain statement of the rules, run against the reconciliation on random files with many
// repeated readings, clock restarts (repeated device times with new values), rows without device
// time and their exact copies, and undated rows.
TEST(PreferWsRows, MatchesTheRulesOnRandomFiles) {
    // The fixed seed gives the same files on every run, so the round number in a failure message
    // is enough to find the file again.
    std::mt19937 rng(7);
    for (int round = 0; round < 300; ++round) {
        // Between 1 and 60 rows. The file is never empty here; that case has its own check above.
        const std::size_t n = 1 + rng() % 60;
        std::string body;
        struct R {
            std::string id, pc, ts, r2;
        };
        std::vector<R> rows;
        for (std::size_t i = 0; i < n; ++i) {
            R r;
            // About a quarter of the rows belong to B; a tenth of the remaining ones have no id,
            // and the others belong to A.
            r.id = rng() % 4 == 0 ? "B" : (rng() % 10 == 0 ? "" : "A");
            r.pc = rng() % 8 == 0 ? "bad" : "2025-03-14T09:00:0" + std::to_string(rng() % 10);
            // Twelve device times and three r2 values allow just 36 different dated readings per
            // id, so longer files are bound to hold re-sends as well as repeated times with new
            // values.
            r.ts = rng() % 6 == 0 ? "" : std::to_string(rng() % 12);
            r.r2 = std::to_string(rng() % 3);
            rows.push_back(r);
            body += tagged(std::to_string(i), r.pc, r.ts, r.r2, r.id);
        }
        // Expected: keep a row unless an earlier row (by PC time, missing last, then file order)
        // has the same id, the same device time and the same values; without device time, the
        // same PC time text as well. Then order.
        auto key = [&](std::size_t i) {
            // The tilde sorts after every digit, which puts undated rows last, and the index
            // breaks ties in file order. Say row 0 is undated and row 1 has 09:00:03:
            // ("2025-03-14T09:00:03", 1) is less than ("~", 0), so row 1 wins although it stands
            // later in the file.
            return std::make_pair(rows[i].pc == "bad" ? std::string("~") : rows[i].pc, i);
        };
        auto same_reading = [&](const R& a, const R& b) {
            // Id, device time and r2 are enough here, because tagged() writes the same text into
            // all other measurement fields. The tag is left out on purpose, as it differs on every
            // row.
            if (a.id != b.id || a.ts != b.ts || a.r2 != b.r2) return false;
            return !a.ts.empty() || a.pc == b.pc;
        };
        std::vector<std::size_t> kept;
        for (std::size_t i = 0; i < n; ++i) {
            bool dropped = false;
            for (std::size_t j = 0; j < n; ++j) {
                // It does not matter whether row j is itself dropped. Being the same reading
                // carries over from row to row, so the earliest row of a group rules out all
                // others, and since no two keys are equal exactly one row per group is left.
                if (j != i && same_reading(rows[j], rows[i]) && key(j) < key(i)) dropped = true;
            }
            if (!dropped) kept.push_back(i);
        }
        std::sort(kept.begin(), kept.end(), [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
        std::vector<std::string> expected;
        for (std::size_t i : kept) expected.push_back(std::to_string(i));
        // Comparing tags checks which rows stay and their order at once. The assertion ends the
        // test at the first round that differs.
        ASSERT_EQ(tags(*access::prefer_ws_rows(parsed(body, TAGGED_HEADER))), expected) << "round " << round;
    }
}

// ---- loading one board -------------------------------------------------------------------------

TEST_F(DataDir, LoadDataForAnswersEmptyTablesWithoutColumns) {
    // This file would answer the empty id if it were simply put between prefix and ending, so an
    // empty result shows that the id itself is refused.
    write_file(tmp_.path() / "live_.csv", HEADER + row("2025-03-14T09:00:00", "1", "1"));
    for (const std::string& id :
         std::vector<std::string>{"", ".", "..", "a/b", "a\\b", std::string("a\0b", 3), "nobody"}) {
        // Refused ids and a well-formed id without a file get the same answer: a table that can be
        // dereferenced, with no rows and no columns. The explicit length in the list keeps the
        // zero byte inside its id; without it the text would end after "a".
        TablePtr t = access::load_data_for(id);
        EXPECT_TRUE(t->empty()) << id;
        EXPECT_TRUE(t->columns.empty()) << id;
    }
}

TEST_F(DataDir, LoadDataForDoesNotConsultTheCacheForAMissingFile) {
    live("A", row("2025-03-14T09:00:00", "1", "1"));
    // A first good load, so that there is an earlier table that could wrongly be shown after the
    // file is gone.
    ASSERT_EQ(access::load_data_for("A")->rows, 1u);
    fs::remove(tmp_.path() / "live_A.csv");
    // This differs from _read_csv_safe, which answers a removed file with the table it last read.
    // Loading a board has to notice the missing file first, or a deleted board would go on showing
    // its old rows.
    TablePtr t = access::load_data_for("A");
    EXPECT_TRUE(t->empty());
    EXPECT_TRUE(t->columns.empty());
}

TEST_F(DataDir, LoadDataForHeaderOnlyKeepsTheColumns) {
    live("A", "");
    // Columns without rows tell a board that has sent nothing yet from a board without a file,
    // whose table has no columns either.
    TablePtr t = access::load_data_for("A");
    EXPECT_TRUE(t->empty());
    EXPECT_EQ(t->columns.size(), 11u);
    EXPECT_TRUE(access::load_data_multi({"A"})->columns.empty()) << "the selection leaves the board out";
}

TEST_F(DataDir, LoadDataForWritesTheRequestedIdOnEveryRow) {
    // One foreign id, one missing id and the right one. The device times differ, so all three rows
    // remain.
    live("A", row("2025-03-14T09:00:00", "1", "1", "OTHER") + row("2025-03-14T09:00:01", "2", "2", "") +
                  row("2025-03-14T09:00:02", "3", "3", "A"));
    TablePtr t = access::load_data_for("A");
    ASSERT_EQ(t->rows, 3u);
    const auto& ids = col(*t, "deviceId");
    for (std::size_t r = 0; r < 3; ++r) {
        // The validity flag matters as well as the text, because the second row started with a
        // missing id.
        EXPECT_TRUE(ids.valid[r]);
        EXPECT_EQ(ids.text[r], "A");
    }
    EXPECT_EQ(col(*t, "ts_ms").kind, Kind::Integer);
    EXPECT_EQ(col(*t, "src").text[0], "ws");
}

TEST_F(DataDir, LoadDataForKeepsTheLastMaxPointsRows) {
    // 100001 readings with increasing PC times, the earliest last in the file; and one more
    // table where an undated row stands last and counts.
    auto pc = [](int i) {
        // Date-times count microseconds, so this is i seconds after midnight on 1 March. The
        // 100000 seconds used below run into the next day, which the conversion takes care of.
        return access::pc_time_text(access::make_datetime(2025, 3, 1, 0, 0, 0) + std::int64_t{i} * 1000000);
    };
    auto iso = [&](int i) {
        std::string s = pc(i);
        // Position 10 is the blank between date and time. Files need a T there, otherwise every
        // row would count as undated.
        s[10] = 'T';
        return s;
    };
    std::string body;
    body.reserve(100002 * 80);
    for (int i = 1; i <= 100000; ++i) body += row(iso(i), std::to_string(i), std::to_string(i));
    // The earliest row stands last in the file, so the limit has to be applied after sorting.
    // Cutting by file position would keep this row and drop row 1 instead.
    body += row(iso(0), "0", "0");
    live("A", body);
    TablePtr t = access::load_data_for("A");
    ASSERT_EQ(t->rows, core::MAX_POINTS);
    EXPECT_EQ(r2s(*t).front(), 1) << "the earliest row is dropped";
    EXPECT_EQ(r2s(*t).back(), 100000);

    // Now there are two rows more than the limit. The undated one sorts last and takes a place, so
    // both 0 and 1 fall out at the front.
    body += row("garbage", "100001", "-1");
    live("B", body);
    TablePtr u = access::load_data_for("B");
    ASSERT_EQ(u->rows, core::MAX_POINTS);
    EXPECT_EQ(r2s(*u).front(), 2);
    EXPECT_EQ(r2s(*u).back(), -1) << "undated rows stand last and stay";
    EXPECT_FALSE(col(*u, "t_pc").valid.back());
}

// ---- loading the selection ---------------------------------------------------------------------

TEST_F(DataDir, LoadDataMultiJoinsInPcTimeOrder) {
    // The tens digit of r2 names the board: 1 for A, 2 for B. Both boards have a reading at
    // 09:00:02 and one undated row, which is where the order of the selection shows.
    live("A", row("2025-03-14T09:00:00", "1", "10") + row("2025-03-14T09:00:02", "2", "11") +
                  row("2025-03-14T09:00:04", "3", "12") + row("bad", "4", "13"));
    live("B", row("2025-03-14T09:00:01", "1", "20") + row("2025-03-14T09:00:02", "2", "21") + row("", "3", "22"));
    struct Case {
        std::vector<std::string> selection;
        std::vector<long> r2;
    };
    const std::vector<Case> cases = {
        {{"A", "B"}, {10, 20, 11, 21, 12, 13, 22}},
        {{"B", "A"}, {10, 20, 21, 11, 12, 22, 13}},  // equal PC times in selection order
        {{"A", "nobody", "B"}, {10, 20, 11, 21, 12, 13, 22}},
        {{"B"}, {20, 21, 22}},
    };
    for (const Case& c : cases) {
        // Selecting B before A swaps 21 with 11 and 22 with 13, and leaves the rows with distinct
        // times where they were. An unknown board in the selection is passed over.
        TablePtr t = access::load_data_multi(c.selection);
        EXPECT_EQ(r2s(*t), c.r2) << testing::PrintToString(c.selection);
    }
    TablePtr ab = access::load_data_multi({"A", "B"});
    // The files themselves say ESP32_A on every row, so these ids can only come from the
    // selection.
    EXPECT_EQ(col(*ab, "deviceId").text, (std::vector<std::string>{"A", "B", "A", "B", "A", "A", "B"}));
    // Nothing selected, boards without files, and ids that are refused all lead to the same empty
    // table.
    for (const std::vector<std::string>& none : std::vector<std::vector<std::string>>{{}, {"x", "y"}, {"", ".."}}) {
        TablePtr t = access::load_data_multi(none);
        EXPECT_TRUE(t->empty());
        EXPECT_TRUE(t->columns.empty());
    }
}

TEST_F(DataDir, KindsThroughAJoin) {
    live("INT", row("2025-03-14T09:00:00", "987", "1") + row("2025-03-14T09:00:02", "988", "2"));
    live("INT2", row("2025-03-14T09:00:01", "5", "3"));
    live("NODEV", row("2025-03-14T09:00:01", "", "4") + row("2025-03-14T09:00:03", "7", "5"));
    // A board whose file lacks rh_pct and carries a column of its own.
    write_file(tmp_.path() / "live_OWN.csv",
               "t_pc,ts_ms,freq_hz,r2_ohm,t_c,p_hpa,vbat,soc,deviceId,src,note\n"
               "2025-03-14T09:00:05,9,50,6,21,1013,3.9,87,OWN,ws,hello\n");

    TablePtr ints = access::load_data_multi({"INT", "INT2"});
    EXPECT_EQ(col(*ints, "ts_ms").kind, Kind::Integer);
    // The order follows PC time and not device time: 5 was received between 987 and 988.
    EXPECT_EQ(col(*ints, "ts_ms").integer, (std::vector<std::int64_t>{987, 5, 988}));

    TablePtr mixed = access::load_data_multi({"INT", "NODEV"});
    const auto& ts = col(*mixed, "ts_ms");
    EXPECT_EQ(ts.kind, Kind::Real) << "one reading without device time makes every board's real";
    ASSERT_EQ(mixed->rows, 4u);
    EXPECT_EQ(ts.real[0], 987.0);
    EXPECT_TRUE(ts.missing(1));
    EXPECT_EQ(ts.real[2], 988.0);
    EXPECT_EQ(ts.real[3], 7.0);
    // The change to real concerns the one column with a gap; soc is whole in both files and keeps
    // its kind.
    EXPECT_EQ(col(*mixed, "soc").kind, Kind::Integer);

    TablePtr own = access::load_data_multi({"INT", "OWN"});
    const auto& rh = col(*own, "rh_pct");
    EXPECT_EQ(rh.kind, Kind::Real) << "absent from one table: real, missing there";
    // INT's file has 45 as a whole number in each row. The join alone makes it real, to have room
    // for the missing value in OWN's row.
    EXPECT_EQ(rh.real[0], 45.0);
    EXPECT_TRUE(rh.missing(2));
    EXPECT_EQ(col(*own, "soc").kind, Kind::Integer);
    const auto& note = col(*own, "note");
    EXPECT_EQ(note.kind, Kind::Text);
    // Rows of the board without this column are marked missing, so a reader must look at the flag
    // before using the text.
    EXPECT_EQ(note.valid, (std::vector<std::uint8_t>{0, 0, 1}));
    EXPECT_EQ(note.text[2], "hello");
    EXPECT_EQ(col(*own, "t_pc").kind, Kind::DateTime);
}

}  // namespace
