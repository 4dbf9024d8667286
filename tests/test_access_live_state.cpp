// The live state of a live file answers exactly what a whole read of the same bytes answers,
// through every way a live file changes: appends, cut rows, repeated readings, clock restarts,
// missing fields, truncation, replacement, deletion, edits; and while a writer appends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include "access/catalogue.hpp"
#include "access/csv_text.hpp"
#include "access/live_state.hpp"
#include "access/live_tail.hpp"
#include "access/loading.hpp"
#include "access/shaping.hpp"
#include "access/view.hpp"
#include "core/clock.hpp"
#include "core/device_id.hpp"
#include "core/settings.hpp"
#include "tests/support/live_data.hpp"
#include "tests/support/station.hpp"

using namespace nh3;

namespace {

namespace fs = std::filesystem;
using access::Column;
using access::Kind;
using access::Table;
using access::TablePtr;
using testsupport::difference;

const std::string HEADER = "t_pc,ts_ms,freq_hz,r2_ohm,t_c,rh_pct,p_hpa,vbat,soc,deviceId,src\n";

// The whole-file path: one attempt at reading the bytes as they stand, the last good table when
// it fails, reconciled as a whole table.
struct WholeFile {
    std::optional<Table> last_good;

    TablePtr load(const fs::path& file, std::string_view id) {
        if (!fs::exists(file)) return access::empty_table();
        std::optional<Table> t = access::read_live_csv(file);
        if (t) last_good = *t;
        if (!last_good) return access::empty_table();
        if (last_good->rows == 0) return std::make_shared<const Table>(*last_good);
        return std::make_shared<const Table>(access::reconcile_board(*last_good, id, access::kept_rows_limit()));
    }
};

// Random live-file rows: PC times going on by a second, sometimes equal, sometimes set back, now
// and then missing; device times rising, restarting with new values (a board whose clock starts
// again), repeated with other values (two readings in one millisecond), now and then missing;
// readings sent again whole (also ones sent before a restart), and rows copied whole, PC time
// included (also rows without device time).
struct Rows {
    std::mt19937_64 rng;
    access::DateTime pc;
    std::int64_t ts = 1000;
    std::vector<std::int64_t> sent;
    std::vector<std::string> readings;  // the texts after the PC time of readings sent
    std::vector<std::string> lines;     // whole rows written
    double missing_ts, missing_soc;

    Rows(std::uint64_t seed, access::DateTime start) : rng(seed), pc(start) {
        missing_ts = seed % 3 == 0 ? 0.01 : (seed % 3 == 1 ? 0.15 : 0.0);
        missing_soc = seed % 2 == 0 ? 0.02 : 0.0;
    }
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; }
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
    template <typename T>
    const T& recent_or_early(const std::vector<T>& v) {
        int n = static_cast<int>(v.size());
        return chance(0.5) ? v[static_cast<std::size_t>(n - 1 - pick(std::min(5, n)))]
                           : v[static_cast<std::size_t>(pick(std::min(20, n)))];
    }

    std::string next() {
        if (!lines.empty() && chance(0.03)) return lines.emplace_back(recent_or_early(lines));  // a copy, PC time too
        if (chance(0.04)) {
            pc -= std::int64_t{1'000'000} * (1 + pick(600));  // the station's clock set back
        } else if (!chance(0.1)) {
            pc += 1'000'000;
        }
        std::string pc_text = access::pc_time_text(pc);
        pc_text[10] = 'T';
        if (chance(0.02)) pc_text = chance(0.5) ? "" : "not a time";
        std::string line_end = chance(0.1) ? "\r\n" : "\n";
        if (!readings.empty() && chance(0.05)) {
            return lines.emplace_back(pc_text + "," + recent_or_early(readings) + line_end);  // sent again
        }

        std::string ts_text;
        if (chance(missing_ts)) {
            ts_text = "";
        } else if (!sent.empty() && chance(0.05)) {
            ts_text = std::to_string(recent_or_early(sent));  // another reading at a device time seen
        } else {
            ts = chance(0.01) ? 1000 * (1 + pick(30)) : ts + 1000;  // a board that restarted
            sent.push_back(ts);
            ts_text = std::to_string(ts);
        }
        std::string id = chance(0.9) ? "A" : (chance(0.5) ? "OTHER" : "");
        std::string soc = chance(missing_soc) ? "" : std::to_string(40 + pick(60));
        std::string reading = ts_text + "," + std::to_string(10000 + pick(900)) + "." + std::to_string(pick(10)) + "," +
                              std::to_string(12000 + pick(2000)) + ".25," + std::to_string(20 + pick(5)) + ".5,45," +
                              "1013.2,3." + std::to_string(100 + pick(900)) + "," + soc + "," + id + "," +
                              (chance(0.95) ? "ws" : "");
        readings.push_back(reading);
        return lines.emplace_back(pc_text + "," + reading + line_end);
    }
};

class LiveState : public ::testing::Test {
protected:
    void SetUp() override { access::set_kept_rows_limit(40); }
    void TearDown() override { access::set_kept_rows_limit(core::MAX_POINTS); }
    fs::path live(std::string_view id) { return tmp_.path() / core::live_file_name(id); }

    testsupport::OwnDataDir tmp_;
};

void append(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::app | std::ios::binary);
    out << text;
}

std::string read_all(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The views made from whole tables, step by step, as the handlers made them before the view step.
TablePtr board_by_steps(const TablePtr& loaded, const access::ViewSpec& wanted, std::string_view id) {
    TablePtr t = access::live_window_filter(loaded, wanted.window_minutes, std::nullopt);
    t = access::clear_mark_filter(t, wanted.clear.mark_for(id));
    t = access::smooth_points(t, wanted.smooth, access::SMOOTHED_COLUMNS);
    return access::even_spread_rows(t, core::MAX_TRACE_PTS);
}

TablePtr overview_by_steps(const TablePtr& loaded, const access::ViewSpec& wanted, std::string_view id) {
    TablePtr t = access::live_window_filter(loaded, wanted.window_minutes, std::nullopt);
    t = access::clear_mark_filter(t, wanted.clear.mark_for(id));
    t = access::smooth_points(t, wanted.smooth, access::SMOOTHED_COLUMNS);
    return access::decimate_per_device(t, core::MAX_TRACE_PTS);
}

TEST_F(LiveState, AnswersLikeAWholeReadThroughRandomChanges) {
    const core::TimePoint now = std::chrono::system_clock::now();
    core::ClockOverride clock([now] { return now; });
    const access::DateTime start = access::local_datetime(now) - std::int64_t{300} * 60'000'000;
    const std::vector<std::string> ids = {"A", "B"};
    const std::vector<std::string> ids_a = {"A"};
    // A second board whose device times are real, so that the join makes them real for both.
    testsupport::write_file(live("B"), HEADER + "2020-01-01T00:00:00,5,1,2,3,4,5,6,7,B,ws\n");
    std::string b_rows;
    Rows rb(99, start);
    for (int i = 0; i < 30; ++i) b_rows += rb.next();
    append(live("B"), b_rows + access::pc_time_text(start).replace(10, 1, "T") + ",,1,2,3,4,5,6,7,B,ws\n");

    for (std::uint64_t seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        access::forget_live_states();
        WholeFile whole_a, whole_b;
        Rows rows(seed, start);
        std::mt19937_64 rng(seed * 7919);
        auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
        const fs::path file = live("A");
        testsupport::write_file(file, HEADER);
        std::string cut_rest;         // the rest of a row written in two parts
        std::uintmax_t bad_from = 0;  // where bytes that are not UTF-8 begin, when not 0
        access::ClearMarks pressed;   // "Vider la vue" pressed at an earlier step

        for (int step = 0; step < 220; ++step) {
            std::string what;
            int op = pick(100);
            if (bad_from != 0) {
                what = "cut the bytes that are not UTF-8 off";
                fs::resize_file(file, bad_from);
                bad_from = 0;
            } else if (!cut_rest.empty() && op < 30) {
                what = "complete the cut row";
                append(file, cut_rest + (pick(2) ? rows.next() : ""));
                cut_rest.clear();
            } else if (op < 60) {
                what = "append rows";
                std::string text;
                for (int k = 1 + pick(pick(4) == 0 ? 80 : 4); k > 0; --k) text += rows.next();
                if (pick(10) == 0) text += "\n  \n";
                append(file, text);
            } else if (op < 68 && cut_rest.empty()) {
                what = "append a row cut in the middle";
                std::string r = rows.next();
                std::size_t at = 1 + static_cast<std::size_t>(pick(static_cast<int>(r.size()) - 1));
                append(file, r.substr(0, at));
                cut_rest = r.substr(at);
            } else if (op < 73) {
                what = "truncate";
                std::string text = read_all(file);
                fs::resize_file(file, text.size() - static_cast<std::size_t>(pick(
                                                        static_cast<int>(std::min<std::size_t>(text.size(), 400)))));
                cut_rest.clear();
                bad_from = 0;
            } else if (op < 77) {
                what = "replace by another file";
                std::string text = HEADER;
                for (int k = pick(60); k > 0; --k) text += rows.next();
                testsupport::write_file(tmp_.path() / "other.csv", text);
                fs::rename(tmp_.path() / "other.csv", file);
                cut_rest.clear();
                bad_from = 0;
            } else if (op < 80) {
                what = "delete and make again";
                std::string text = read_all(file);
                fs::remove(file);
                (void)access::load_data_for("A");
                (void)whole_a.load(file, "A");
                testsupport::write_file(file, pick(3) == 0 ? HEADER : text.substr(0, text.size() / 2) + rows.next());
                cut_rest.clear();
                bad_from = 0;
            } else if (op < 86) {
                what = "edit the bytes just before the end";
                std::string text = read_all(file);
                std::size_t end = text.size();
                if (end > HEADER.size() + 3) {
                    std::size_t at = end - 2 -
                                     static_cast<std::size_t>(
                                         pick(static_cast<int>(std::min<std::size_t>(40, end - HEADER.size() - 2))));
                    char c = text[at];
                    char repl = c >= '0' && c <= '8' ? static_cast<char>(c + 1) : (c == '9' ? '0' : c);
                    int fd = ::open(file.c_str(), O_WRONLY);
                    ASSERT_GE(fd, 0);
                    ASSERT_EQ(::pwrite(fd, &repl, 1, static_cast<off_t>(at)), 1);
                    ::close(fd);
                }
            } else if (op < 88) {
                what = "append bytes that are not UTF-8";
                bad_from = fs::file_size(file);
                append(file, "2020-01-01T00:00:00,1,\xff,2,3,4,5,6,7,A,ws\n");
            } else {
                what = "nothing new";
            }
            SCOPED_TRACE("step " + std::to_string(step) + ": " + what);

            TablePtr expected_a = whole_a.load(file, "A");
            TablePtr expected_b = whole_b.load(live("B"), "B");
            TablePtr live_a = access::load_data_for("A");
            ASSERT_EQ(difference(*live_a, *expected_a), "");
            ASSERT_EQ(live_a->reading_keys, expected_a->reading_keys) << "each row names its reading alike";

            std::vector<TablePtr> joined_parts;
            for (const TablePtr& t : {expected_a, expected_b}) {
                if (!t->empty()) joined_parts.push_back(t);
            }
            TablePtr expected_multi = access::join_tables(joined_parts);
            TablePtr live_multi = access::load_data_multi(ids);
            ASSERT_EQ(difference(*live_multi, *expected_multi), "");
            ASSERT_EQ(live_multi->reading_keys, expected_multi->reading_keys);

            access::ViewSpec wanted;
            wanted.window_minutes = std::vector<double>{0, 5, 60, 240, 100000}[static_cast<std::size_t>(pick(5))];
            wanted.smooth = std::vector<long long>{1, 2, 5, 20, 100, 1000000}[static_cast<std::size_t>(pick(6))];
            // The marks of a press now (kept for the steps that follow), or of an earlier press, or
            // a device-time mark of earlier pages.
            if (pick(8) == 0) {
                pressed = {};
                for (auto [id, t] : {std::pair{"A", expected_a}, std::pair{"B", expected_b}}) {
                    if (auto m = access::clear_mark_of(*t)) pressed.by_board[id] = *m;
                }
            }
            int which = pick(3);
            if (which == 0 && !rows.sent.empty()) {
                std::int64_t mark = rows.sent[static_cast<std::size_t>(pick(static_cast<int>(rows.sent.size())))];
                wanted.clear = access::ClearMarks::same_for(ids, mark);
            } else if (which == 1) {
                wanted.clear = pressed;
            }

            ASSERT_EQ(difference(*access::shape_board("A", wanted), *board_by_steps(expected_a, wanted, "A")), "");
            std::vector<TablePtr> overview = access::shape_overview(ids, wanted);
            ASSERT_EQ(overview.size(), 2u);
            ASSERT_EQ(difference(*overview[0], *overview_by_steps(expected_a, wanted, "A")), "");
            ASSERT_EQ(difference(*overview[1], *overview_by_steps(expected_b, wanted, "B")), "");
            TablePtr rows_expected = access::smooth_points(
                access::clear_marks_filter(access::live_window_filter(expected_multi, wanted.window_minutes, {}),
                                           wanted.clear),
                wanted.smooth, access::SMOOTHED_COLUMNS);
            access::JoinedRows joined = access::shape_rows(ids, wanted);
            ASSERT_EQ(difference(*joined.table, *rows_expected), "");
            // A cut can leave a header without `t_pc` (rows then carry the load time).
            std::string first_line = read_all(file);
            first_line = "," + first_line.substr(0, first_line.find_first_of("\r\n")) + ",";
            bool stamped = first_line.find(",t_pc,") == std::string::npos && !expected_a->empty();
            ASSERT_EQ(joined.pc_supplied, stamped ? ids_a : std::vector<std::string>{});
        }
    }
}

// Tables reading a later header or none: a file without `t_pc` is read whole at every call, and
// the loader says it supplied the PC times.
TEST_F(LiveState, FilesWithoutPcTimesAreReadWholeAndSaySo) {
    const fs::path file = live("N");
    testsupport::write_file(file, "ts_ms,r2_ohm,deviceId\n1,5,N\n2,6,N\n");
    access::ViewSpec wanted;
    wanted.window_minutes = 60;
    access::JoinedRows joined = access::shape_rows({"N"}, wanted);
    EXPECT_EQ(joined.table->rows, 2u);
    EXPECT_EQ(joined.pc_supplied, std::vector<std::string>{"N"});
    append(file, "3,7,N\n");
    EXPECT_EQ(access::load_data_for("N")->rows, 3u);

    // Replaced by a file with PC times: the board gets a live state again.
    testsupport::write_file(tmp_.path() / "x.csv", HEADER + "2020-01-01T00:00:00,9,1,2,3,4,5,6,7,N,ws\n");
    fs::rename(tmp_.path() / "x.csv", file);
    EXPECT_EQ(access::load_data_for("N")->rows, 1u);
    EXPECT_TRUE(access::shape_rows({"N"}, wanted).pc_supplied.empty());
}

// The older history costs a few bytes per reading; the stored rows stay bounded.
TEST_F(LiveState, MemoryStaysBoundedByTheKeptRows) {
    const fs::path file = live("M");
    std::string text = HEADER;
    const access::DateTime start = access::make_datetime(2025, 1, 1, 0, 0, 0);
    for (int i = 0; i < 20000; ++i) {
        std::string pc = access::pc_time_text(start + std::int64_t{i} * 1'000'000);
        pc[10] = 'T';
        text += pc + "," + std::to_string(1000 + i) + ",1,2,3,4,5,6,7,M,ws\n";
    }
    testsupport::write_file(file, text);
    ASSERT_EQ(access::load_data_for("M")->rows, 40u);
    access::LiveStateBytes bytes = access::live_state_bytes();
    EXPECT_EQ(bytes.older_rows + bytes.stored_rows, 20000u);
    EXPECT_LE(bytes.stored_rows, 40u + 2u);
    EXPECT_LE(bytes.older_bytes, bytes.older_rows * 16);
}

// Eight threads call the views while a writer appends: every answer is one a whole read of some
// prefix of the file gives (the board tab of a board whose every row is distinct shows the last
// rows in order, ending at some row the writer wrote).
TEST_F(LiveState, ViewsWhileAWriterAppends) {
    access::set_kept_rows_limit(core::MAX_POINTS);
    const fs::path file = live("W");
    testsupport::write_file(file, HEADER);
    const access::DateTime start = access::local_datetime(core::now()) - std::int64_t{100} * 60'000'000;
    constexpr int ROWS = 2500;  // the board tab shows them all
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < ROWS; ++i) {
            std::string pc = access::pc_time_text(start + std::int64_t{i} * 1'000'000);
            pc[10] = 'T';
            std::string r = pc + "," + std::to_string(i) + ",1,2,3,4,5,6," + std::to_string(i) + ",W,ws\n";
            // Two writes: a reader may meet the row half written.
            append(file, r.substr(0, r.size() / 2));
            append(file, r.substr(r.size() / 2));
        }
        done = true;
    });
    std::atomic<int> bad{0}, calls{0};
    std::vector<std::thread> readers;
    for (int k = 0; k < 8; ++k) {
        readers.emplace_back([&, k] {
            access::ViewSpec wanted;
            wanted.window_minutes = 240;
            wanted.smooth = 1 + k % 3;
            for (int n = 0; n < 400 && (!done || n < 2); ++n) {
                ++calls;
                TablePtr t = k % 2 == 0 ? access::shape_board("W", wanted) : access::load_data_for("W");
                if (t->rows == 0) continue;
                const Column* ts = t->find("ts_ms");
                const Column* soc = t->find("soc");
                if (ts == nullptr || ts->kind != Kind::Integer || soc == nullptr) {
                    ++bad;
                    continue;
                }
                // Rows 0..m-1 in order: the table of the prefix that ends at row m-1.
                for (std::size_t r = 0; r < t->rows; ++r) {
                    if (ts->integer[r] != static_cast<std::int64_t>(r)) {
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
    EXPECT_GT(calls, 0);
    EXPECT_EQ(access::load_data_for("W")->rows, static_cast<std::size_t>(ROWS));
}

}  // namespace
