// The buckets of a board's history equal a plain recomputation from its live file: every reading
// once, at the PC time of its first row, in the bucket of each step its PC time falls in; through
// bucket edges, missing fields, PC times out of order, readings sent again, rows appended in
// pieces, a file replaced and an NH3 curve. And each step keeps a bounded span.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <span>
#include <sstream>

#include "access/buckets.hpp"
#include "access/calibration_store.hpp"
#include "access/live_state.hpp"
#include "access/live_tail.hpp"
#include "ammonia/calibration.hpp"
#include "core/live_layout.hpp"
#include "tests/support/live_data.hpp"

using namespace nh3;

namespace {

namespace fs = std::filesystem;

// Writes small live files by hand, lets the station's code bucket them, and checks the result
// against a second, simpler count made from the same text. In the file-based tests, row() builds
// the lines, live_view() returns the history, recompute() makes the expected maps and difference()
// names the first mismatch. The span tests skip the files and feed BoardBuckets directly. Live
// states outlive a single view, so they must be forgotten before another case reuses the same
// path.
const std::string HEADER = std::string(core::LIVE_HEADER) + "\n";

// The infinities let the first finite value replace both min and max without a special case. A
// count of 0 marks a cell that took no value, and its min and max then mean nothing.
struct PlainCell {
    double min = INFINITY, max = -INFINITY, sum = 0;
    std::uint32_t count = 0;
};
using PlainStep = std::map<std::int64_t, std::array<PlainCell, access::BUCKET_COLUMNS>>;

// Splits at commas without any quoting, which is enough for the rows written in these tests. An
// empty line gives no fields.
std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> out;
    std::stringstream in(line);
    std::string field;
    while (std::getline(in, field, ',')) out.push_back(field);
    // getline yields nothing after a final comma, so "a,b," would give two fields. Adding the
    // empty third keeps the column count right when the last field is missing.
    if (!line.empty() && line.back() == ',') out.emplace_back();
    return out;
}

// An empty field becomes NaN, and strtod turns "NaN" and "Infinity" into values that are not
// finite. recompute() leaves all of these out of its cells.
double number(const std::string& text) {
    if (text.empty()) return NAN;
    return std::strtod(text.c_str(), nullptr);
}

// Integer division cuts toward zero, which would put times before 1970 in the bucket after their
// own. With t = -1 and width = 10, q starts at 0, the remainder lowers it to -1, and the result is
// -10.
std::int64_t floor_to(std::int64_t t, std::int64_t width) {
    std::int64_t q = t / width;
    if (t % width != 0 && t < 0) --q;
    return q * width;
}

// The buckets of each step recomputed from the file's text alone.
std::vector<PlainStep> recompute(const std::string& text, const ammonia::Calibration* curve) {
    // One map per step, in the order of BUCKET_STEPS, so that difference() can pair them with the
    // history's steps by index.
    std::vector<PlainStep> steps(access::BUCKET_STEPS.size());
    std::set<std::string> seen;
    std::stringstream in(text);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::vector<std::string> f = split(line);
        // A row with too few or too many fields is passed over before any field is read by index.
        if (f.size() != core::LIVE_COLUMNS.size()) continue;
        // A reading is its device id, device time and measurement texts; without a device time,
        // the whole row.
        std::string key = f[1].empty() ? line : f[9] + "|" + f[1];
        // Fields 2 to 8 are the measurement texts. They are compared as text, so a reading sent
        // again with one changed value counts as a new one.
        for (std::size_t c = 2; c <= 8 && !f[1].empty(); ++c) key += "|" + f[c];
        // The key is noted before the PC time is parsed. A reading whose first row has no usable
        // PC time is therefore used up, and a later copy with a good time does not count either.
        if (!seen.insert(key).second) continue;
        std::optional<access::DateTime> pc = access::parse_pc_time_iso(f[0]);
        if (!pc) continue;
        std::array<double, access::BUCKET_COLUMNS> v{};
        for (std::size_t c = 0; c < 7; ++c) v[c] = number(f[2 + c]);
        // Columns 1, 2 and 3 of v are the resistance, temperature and humidity. Without a curve
        // the value is NaN, so the NH3 cells stay at count 0.
        v[access::NH3_BUCKET] = curve ? ammonia::nh3_ppm(*curve, v[1], v[2], v[3]) : NAN;
        for (std::size_t s = 0; s < steps.size(); ++s) {
            // The index operator creates the bucket even if no value of the reading turns out
            // finite, so a reading with a PC time always has its bucket. Times are in
            // microseconds, hence the factor on the step's seconds.
            auto& cells = steps[s][floor_to(*pc, access::BUCKET_STEPS[s].seconds * 1'000'000)];
            for (std::size_t c = 0; c < v.size(); ++c) {
                if (!std::isfinite(v[c])) continue;
                PlainCell& cell = cells[c];
                cell.min = std::min(cell.min, v[c]);
                cell.max = std::max(cell.max, v[c]);
                cell.sum += v[c];
                ++cell.count;
            }
        }
    }
    return steps;
}

// The tolerance is relative for large values and absolute below 1: around 2000 it is 0.02, around
// 0.5 it is 0.00001. A NaN on either side compares as not near, so it shows up as a difference.
bool near(double a, double b) { return std::fabs(a - b) <= 1e-5 * std::max(1.0, std::fabs(b)); }

// Differences between the history's buckets and the recomputation, as text; empty when equal.
std::string difference(const access::BoardBuckets& got, const std::vector<PlainStep>& want) {
    for (std::size_t s = 0; s < want.size(); ++s) {
        const auto& q = got.steps[s].buckets;
        std::string step(access::BUCKET_STEPS[s].label);
        // Equal sizes are required first, because the loop below moves the map iterator once per
        // bucket and would otherwise run past the end. The map is sorted by start, so the
        // history's buckets must be in ascending order too.
        if (q.size() != want[s].size())
            return step + ": " + std::to_string(q.size()) + " buckets vs " + std::to_string(want[s].size());
        auto it = want[s].begin();
        for (const access::Bucket& b : q) {
            if (b.start != it->first) return step + ": bucket start " + std::to_string(b.start);
            for (std::size_t c = 0; c < access::BUCKET_COLUMNS; ++c) {
                const access::BucketCell& g = b.cells[c];
                const PlainCell& w = it->second[c];
                std::string at = step + " bucket " + std::to_string(b.start) + " column " + std::to_string(c);
                if (g.count != w.count)
                    return at + ": count " + std::to_string(g.count) + " vs " + std::to_string(w.count);
                // With no values there is no mean to compare, and the division by the count below
                // must not be reached.
                if (w.count == 0) continue;
                if (!near(g.min, w.min) || !near(g.max, w.max) || !near(g.mean, w.sum / w.count))
                    return at + ": min/mean/max " + std::to_string(g.min) + "/" + std::to_string(g.mean) + "/" +
                           std::to_string(g.max) + " vs " + std::to_string(w.min) + "/" +
                           std::to_string(w.sum / w.count) + "/" + std::to_string(w.max);
            }
            ++it;
        }
    }
    return {};
}

// Gives the eleven fields of a live row for board B1. Passing an empty text makes that field
// missing; the fixed fields stay finite, so such a row still fills some cells.
std::string row(std::string_view pc, std::string_view ts, std::string_view r2, std::string_view t = "21.5",
                std::string_view rh = "40") {
    return std::string(pc) + "," + std::string(ts) + ",100.5," + std::string(r2) + "," + std::string(t) + "," +
           std::string(rh) + ",1013.2,3.9,80,B1,tcp\n";
}

struct Case {
    std::string name;
    std::vector<std::string> pieces;  // appended one after the other, the history brought up to date after each
    std::string replaced_by;          // when set: then the file is replaced by this text
};

// TearDown runs before data_ is destroyed, so the states kept for this folder's file are dropped
// while the fixture still exists.
class Buckets : public ::testing::Test {
protected:
    void TearDown() override { access::forget_live_states(); }
    fs::path live() { return data_.path() / core::live_file_name("B1"); }

    testsupport::OwnDataDir data_;
};

std::string read_all(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(Buckets, EqualAPlainRecomputationFromTheFile) {
    // Each case aims at one rule. In the second, the two identical rows without a device time
    // count once, while the one a second later differs as a whole row and counts too. In the
    // fourth, the repeats of readings 1 and 2 add nothing at their later or earlier PC times, but
    // reading 2 with 21 instead of 20 is new, which makes three.
    const std::vector<Case> cases = {
        {"bucket edges",
         {HEADER + row("2026-03-02T10:00:09", "1", "1000") + row("2026-03-02T10:00:10", "2", "2000") +
          row("2026-03-02T10:00:59", "3", "3000") + row("2026-03-02T10:01:00", "4", "4000") +
          row("2026-03-02T10:14:59", "5", "5000") + row("2026-03-02T10:15:00", "6", "6000") +
          row("2026-03-02T10:59:59", "7", "7000") + row("2026-03-02T11:00:00", "8", "8000")},
         {}},
        {"missing fields and values that are not finite",
         {HEADER + row("2026-03-02T10:00:01", "1", "") + row("2026-03-02T10:00:02", "2", "NaN", "") +
          row("", "3", "999999") + row("2026-03-02T10:00:03", "4", "Infinity", "20", "") +
          row("2026-03-02T10:00:04", "", "1500") + row("2026-03-02T10:00:04", "", "1500") +
          row("2026-03-02T10:00:05", "", "1500")},
         {}},
        {"PC times out of order",
         {HEADER + row("2026-03-02T12:00:00", "1", "10") + row("2026-03-02T09:59:59", "2", "20"),
          row("2026-03-02T11:30:05", "3", "30") + row("2026-03-01T23:59:59", "4", "40") +
              row("2026-03-02T12:00:01", "5", "50")},
         {}},
        {"readings sent again count once, where they came first",
         {HEADER + row("2026-03-02T10:00:00", "1", "10") + row("2026-03-02T10:00:30", "2", "20"),
          row("2026-03-02T10:05:00", "1", "10") + row("2026-03-02T09:00:00", "2", "20") +
              row("2026-03-02T10:05:01", "2", "21")},
         {}},
        {"a file replaced is bucketed anew",
         {HEADER + row("2026-03-02T10:00:00", "1", "10") + row("2026-03-02T10:00:30", "2", "20")},
         HEADER + row("2026-03-05T08:00:00", "1", "70") + row("2026-03-05T08:20:00", "2", "80")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one path, so both the kept state and the old file must go before the
        // next case starts.
        access::forget_live_states();
        fs::remove(live());
        std::string text;
        for (const std::string& piece : c.pieces) {
            text += piece;
            // The temporary stream closes at the end of this statement, so the whole piece is in
            // the file before follow_tail() reads it.
            std::ofstream(live(), std::ios::app | std::ios::binary) << piece;
            (void)access::follow_tail(live());
        }
        if (!c.replaced_by.empty()) {
            text = c.replaced_by;
            testsupport::write_file(data_.path() / "next.csv", text);
            // The new text is completed under another name and then renamed over the live file. No
            // follow_tail() call comes after it, so live_view() itself has to notice that the file
            // is a different one.
            fs::rename(data_.path() / "next.csv", live());
        }
        access::LiveView view = access::live_view(live(), "B1");
        ASSERT_NE(view.history, nullptr);
        EXPECT_EQ(difference(view.history->buckets, recompute(text, nullptr)), "");
    }
}

TEST_F(Buckets, HoldNh3ByTheBoardsCurveAndAreMadeAgainWhenItChanges) {
    auto calibrate = [&](std::string_view ppm) {
        testsupport::write_file(
            data_.path() / "calibration.json",
            R"({"boards": {"B1": {"points": [{"r2_ohm": 50000, "ppm": 0}, {"r2_ohm": 10000, "ppm": )" +
                std::string(ppm) + "}]}}}");
        access::load_calibration_file();
    };
    calibrate("50");
    const std::string text = HEADER + row("2026-03-02T10:00:00", "1", "40000") +
                             row("2026-03-02T10:00:05", "2", "20000", "25", "60") +
                             row("2026-03-02T10:00:12", "3", "12000", "", "");
    testsupport::write_file(live(), text);
    // The live file stays the same in both rounds. Only the second ppm changes the curve, so
    // buckets kept from the first round would fail against the recomputation with 80.
    for (std::string_view ppm : {"50", "80"}) {
        SCOPED_TRACE(ppm);
        calibrate(ppm);
        // The set is held for the whole round because curve is a pointer obtained from it.
        access::CalibrationsPtr set = access::current_calibrations();
        const ammonia::Calibration* curve = access::calibration_of(*set, "B1");
        ASSERT_NE(curve, nullptr);
        access::LiveView view = access::live_view(live(), "B1");
        ASSERT_NE(view.history, nullptr);
        EXPECT_EQ(difference(view.history->buckets, recompute(read_all(live()), curve)), "");
    }
    // Loading again with the file gone clears the calibration, which would otherwise stay in the
    // process for later tests.
    fs::remove(data_.path() / "calibration.json");
    access::load_calibration_file();
}

// A bucket takes a reading's values as BucketCell::add takes each one, to the bit: whatever the
// values (missing, infinite, signed zeros, out of single precision's range) and the counts before
// (a count too large for the fast way included).
TEST(BucketCells, TakeValuesAsEachCellTakesItsOwn) {
    std::mt19937_64 random(7);
    const double specials[] = {NAN, INFINITY, -INFINITY, 0.0, -0.0, 1e300, -1e300, 1e-300, 3.4e38, 1.5e-45};
    auto value = [&] {
        std::uint64_t pick = random() % 10;
        if (pick == 0) return specials[random() % std::size(specials)];
        return std::ldexp(static_cast<double>(random() % 2000000) - 1e6, static_cast<int>(random() % 40) - 20);
    };
    struct Start {
        const char* name;
        std::uint32_t count;  // set in every cell of the first bucket of each step before the readings
    };
    for (const Start& start : {Start{"fresh buckets", 0}, Start{"counts near the lanes' limit", 0x7ffffff0u},
                               Start{"counts past it", 0x80000005u}}) {
        SCOPED_TRACE(start.name);
        access::BoardBuckets b;
        std::vector<std::map<std::int64_t, access::Bucket>> want(access::BUCKET_STEPS.size());
        const std::int64_t second = 1'000'000;
        for (int i = 0; i < 4000; ++i) {
            // Mostly on in time, now and then back into an earlier bucket.
            const std::int64_t pc = (i % 17 == 0 ? i / 3 : i) * 3 * second + static_cast<std::int64_t>(random() % 999);
            std::array<double, access::BUCKET_COLUMNS> v{};
            for (double& x : v) x = value();
            if (i == 0) {
                b.add(pc, v);
                for (std::size_t s = 0; s < want.size(); ++s) {
                    access::Bucket& got = b.steps[s].buckets.front();
                    for (access::BucketCell& c : got.cells) c.count = std::max(c.count, start.count);
                    want[s][got.start] = got;
                }
                continue;
            }
            b.add(pc, v);
            v[access::NH3_BUCKET] = NAN;  // no curve: no NH3 value
            for (std::size_t s = 0; s < want.size(); ++s) {
                const std::int64_t width = access::BUCKET_STEPS[s].seconds * second;
                access::Bucket& w = want[s][floor_to(pc, width)];
                w.start = floor_to(pc, width);
                ++w.readings;
                for (std::size_t c = 0; c < v.size(); ++c) w.cells[c].add(v[c]);
            }
        }
        for (std::size_t s = 0; s < want.size(); ++s) {
            SCOPED_TRACE(access::BUCKET_STEPS[s].label);
            const auto& got = b.steps[s].buckets;
            ASSERT_EQ(got.size(), want[s].size());
            auto it = want[s].begin();
            for (const access::Bucket& g : got) {
                const access::Bucket& w = (it++)->second;
                ASSERT_EQ(g.start, w.start);
                EXPECT_EQ(g.readings, w.readings);
                for (std::size_t c = 0; c < access::BUCKET_COLUMNS; ++c) {
                    EXPECT_EQ(std::memcmp(&g.cells[c], &w.cells[c], sizeof(access::BucketCell)), 0)
                        << "bucket " << g.start << " column " << c << ": " << g.cells[c].count << " " << g.cells[c].min
                        << "/" << g.cells[c].mean << "/" << g.cells[c].max << " vs " << w.cells[c].count << " "
                        << w.cells[c].min << "/" << w.cells[c].mean << "/" << w.cells[c].max;
                }
            }
        }
    }
}

// Every way of taking readings (the widest lanes and the baseline ones; one by one, in runs, all at
// once) makes the buckets a plain model makes with BucketCell::add for each cell: the bucket of
// each step the PC time falls in, made when missing, and whatever falls behind the step's kept
// span let go (a reading there not taken). Compared to the bit, cells, readings and the span.
struct ModelStep {
    std::map<std::int64_t, access::Bucket> buckets;
    std::int64_t dropped_before = std::numeric_limits<std::int64_t>::min();
};

void model_add(std::vector<ModelStep>& model, std::int64_t pc, std::array<double, access::BUCKET_COLUMNS> v,
               const std::optional<ammonia::Calibration>& curve) {
    v[access::NH3_BUCKET] = curve ? ammonia::nh3_ppm(*curve, v[1], v[2], v[3]) : NAN;
    for (std::size_t s = 0; s < model.size(); ++s) {
        ModelStep& m = model[s];
        const std::int64_t start = floor_to(pc, access::BUCKET_STEPS[s].seconds * 1'000'000);
        if (start < m.dropped_before) continue;
        access::Bucket& b = m.buckets[start];
        b.start = start;
        ++b.readings;
        for (std::size_t c = 0; c < v.size(); ++c) b.cells[c].add(v[c]);
        const std::int64_t keep_from = m.buckets.rbegin()->first - access::BUCKET_STEPS[s].keep * 1'000'000;
        while (!m.buckets.empty() && m.buckets.begin()->first < keep_from) {
            m.buckets.erase(m.buckets.begin());
            m.dropped_before = keep_from;
        }
    }
}

std::string model_difference(const access::BoardBuckets& got, const std::vector<ModelStep>& want) {
    for (std::size_t s = 0; s < want.size(); ++s) {
        const std::string step(access::BUCKET_STEPS[s].label);
        const auto& q = got.steps[s].buckets;
        if (got.steps[s].dropped_before != want[s].dropped_before) return step + ": the span let go differs";
        if (q.size() != want[s].buckets.size())
            return step + ": " + std::to_string(q.size()) + " buckets vs " + std::to_string(want[s].buckets.size());
        auto it = want[s].buckets.begin();
        for (const access::Bucket& g : q) {
            const access::Bucket& w = (it++)->second;
            if (g.start != w.start) return step + ": bucket start " + std::to_string(g.start);
            if (g.readings != w.readings) return step + " bucket " + std::to_string(g.start) + ": readings";
            for (std::size_t c = 0; c < access::BUCKET_COLUMNS; ++c) {
                if (std::memcmp(&g.cells[c], &w.cells[c], sizeof(access::BucketCell)) == 0) continue;
                std::ostringstream out;
                out << step << " bucket " << g.start << " column " << c << ": " << g.cells[c].count << " "
                    << g.cells[c].min << "/" << g.cells[c].mean << "/" << g.cells[c].max << " vs " << w.cells[c].count
                    << " " << w.cells[c].min << "/" << w.cells[c].mean << "/" << w.cells[c].max;
                return out.str();
            }
        }
    }
    return {};
}

TEST(BucketCells, EveryWayTakesReadingsAsAPlainModel) {
    constexpr std::int64_t second = 1'000'000;
    constexpr std::int64_t two_days = 2 * 86400 * second;  // the 10 s step's kept span
    std::mt19937_64 random(11);
    // Missing, infinite, signed zeros, out of single precision's range or below its smallest.
    const double specials[] = {NAN,    INFINITY, -INFINITY, 0.0,     -0.0,  1e300,   -1e300,
                               1e-300, 3.4e38,   3.5e38,    1.5e-45, 1e-40, -1e-310, 5e-324};
    auto value = [&] {
        if (random() % 6 == 0) return specials[random() % std::size(specials)];
        return std::ldexp(static_cast<double>(random() % 2000000) - 1e6, static_cast<int>(random() % 40) - 20);
    };
    using Readings = std::vector<access::BucketReading>;
    auto with_values = [&](const std::vector<std::int64_t>& pcs) {
        Readings out;
        for (std::int64_t pc : pcs) {
            access::BucketReading r{pc, {}};
            for (double& x : r.values) x = value();
            out.push_back(r);
        }
        return out;
    };
    auto on_in_time = [](std::int64_t from, int n, std::int64_t every) {
        std::vector<std::int64_t> pcs;
        for (int i = 0; i < n; ++i) pcs.push_back(from + i * every + (i * 7919) % 999'983);
        return pcs;
    };
    // Jumps ahead past the 10 s step's span, then readings at its edge: one in the first bucket
    // kept, one in the bucket before (made and let go at once), one behind what was let go.
    std::vector<std::int64_t> edges = on_in_time(0, 50, 3 * second);
    const std::int64_t far = 5 * two_days + 123 * second;
    edges.push_back(far);
    const std::int64_t keep_from = floor_to(far, 10 * second) - two_days;
    for (std::int64_t pc : {keep_from, keep_from - 1, keep_from - 1, far + 1, keep_from + 10 * second - 1})
        edges.push_back(pc);
    for (std::int64_t pc : on_in_time(far + 2 * second, 40, 7 * second)) edges.push_back(pc);
    // Now and then back into an earlier bucket, across PC time 0.
    std::vector<std::int64_t> back_and_forth;
    for (int i = 0; i < 3000; ++i) back_and_forth.push_back((i % 17 == 0 ? i / 3 : i) * 3 * second - 600 * second);
    ammonia::Calibration calibration;
    calibration.points = {{50000, 0, {}, {}, {}, {}, {}}, {10000, 50, {}, {}, {}, {}, {}}};
    calibration.k_t = 0.01;

    struct Series {
        std::string name;
        Readings readings;
        std::uint32_t count = 0;  // set in every cell of the first reading's buckets (0: none)
        std::optional<ammonia::Calibration> curve;
    };
    std::vector<Series> cases = {
        {"values that matter, on in time", with_values(on_in_time(1'767'225'600 * second, 4000, second)), 0, {}},
        {"an NH3 curve", with_values(on_in_time(1'767'225'600 * second, 2000, second)), 0, calibration},
        {"counts near the signed limit", with_values(on_in_time(0, 2000, second)), 0x7ffffff0u, {}},
        {"counts wrapping past 2^32", with_values(on_in_time(0, 2000, second)), 0xfffffff0u, {}},
        {"PC times out of order", with_values(back_and_forth), 0, {}},
        {"buckets let go at the kept span's edge", with_values(edges), 0, {}},
    };
    // Real values too where NH3 is made from (R2 positive), so the NH3 cells are not all empty.
    for (access::BucketReading& r : cases[1].readings) r.values[1] = 10000 + static_cast<double>(random() % 40000);

    const std::vector<access::CellLanes> lanes = {access::CellLanes::Widest, access::CellLanes::Baseline};
    const std::vector<std::size_t> runs = {1, 5, 1024, std::numeric_limits<std::size_t>::max()};
    for (const Series& c : cases) {
        SCOPED_TRACE(c.name);
        for (access::CellLanes l : lanes) {
            SCOPED_TRACE(l == access::CellLanes::Widest ? "widest lanes" : "baseline lanes");
            access::use_cell_lanes(l);
            for (std::size_t run : runs) {
                SCOPED_TRACE("runs of " + std::to_string(std::min(run, c.readings.size())));
                access::BoardBuckets b;
                b.curve = c.curve;
                std::vector<ModelStep> want(access::BUCKET_STEPS.size());
                // The first reading alone, then its buckets given the counts of the case.
                b.add(c.readings[0].pc, c.readings[0].values);
                model_add(want, c.readings[0].pc, c.readings[0].values, c.curve);
                for (std::size_t s = 0; s < want.size() && c.count != 0; ++s) {
                    for (access::BucketCell& cell : b.steps[s].buckets.front().cells) cell.count = c.count;
                    for (access::BucketCell& cell : want[s].buckets.begin()->second.cells) cell.count = c.count;
                }
                const std::span<const access::BucketReading> rest = std::span(c.readings).subspan(1);
                for (std::size_t i = 0; i < rest.size(); i += run) {
                    const std::span<const access::BucketReading> part = rest.subspan(i, std::min(run, rest.size() - i));
                    if (run == 1) {
                        b.add(part[0].pc, part[0].values);
                    } else {
                        b.add(part);
                    }
                }
                for (const access::BucketReading& r : rest) model_add(want, r.pc, r.values, c.curve);
                EXPECT_EQ(model_difference(b, want), "");
            }
        }
    }
    access::use_cell_lanes(access::CellLanes::Widest);
}

// Rows taken in from the file, many more than the buckets take at once, in two pieces: the
// buckets are the plain model's of the same readings one by one, to the bit.
TEST_F(Buckets, RowsTakenInRunsAreTheModelsToTheBit) {
    std::string text = HEADER;
    std::vector<std::pair<std::int64_t, std::array<double, access::BUCKET_COLUMNS>>> readings;
    std::size_t first_piece = 0;
    for (int i = 0; i < 3000; ++i) {
        // Now and then back into an earlier bucket; a field missing now and then.
        const int second = i % 41 == 0 ? i / 2 : i;
        char pc[32];
        std::snprintf(pc, sizeof pc, "2026-03-02T%02d:%02d:%02d", 10 + second / 3600, second / 60 % 60, second % 60);
        const std::string r2 = i % 13 == 0 ? "" : std::to_string(10000 + i * 37 % 9000) + "." + std::to_string(i % 7);
        const std::string t = std::to_string(20 + i % 9) + "." + std::to_string(i * 7 % 100);
        text += row(pc, std::to_string(i + 1), r2, t, i % 29 == 0 ? "" : std::to_string(30 + i % 40));
        if (i == 1999) first_piece = text.size();
    }
    for (const std::string& piece : {text.substr(0, first_piece), text.substr(first_piece)}) {
        std::ofstream(live(), std::ios::app | std::ios::binary) << piece;
        (void)access::follow_tail(live());
    }
    std::vector<ModelStep> want(access::BUCKET_STEPS.size());
    std::stringstream in(text);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        const std::vector<std::string> f = split(line);
        std::array<double, access::BUCKET_COLUMNS> v{};
        for (std::size_t c = 0; c < 7; ++c) v[c] = number(f[2 + c]);
        model_add(want, *access::parse_pc_time_iso(f[0]), v, std::nullopt);
    }
    access::LiveView view = access::live_view(live(), "B1");
    ASSERT_NE(view.history, nullptr);
    EXPECT_EQ(model_difference(view.history->buckets, want), "");
}

// Readings far apart in time: each step lets go of what falls behind its kept span, and a reading
// older than that span is not taken in.
TEST(BucketSpan, EachStepKeepsItsBoundedSpan) {
    access::BoardBuckets b;
    std::array<double, access::BUCKET_COLUMNS> v{};
    v.fill(1);
    // The 64-bit operand matters: an hour is 3,600,000,000 microseconds, more than a 32-bit int
    // can hold.
    const std::int64_t hour = std::int64_t{3600} * 1'000'000;
    const std::int64_t years = 12;
    // One reading an hour for 12 years of 366 days makes 105,408 readings. The checks below expect
    // each in a bucket of its own, starting at its own time, which holds while every step's width
    // divides an hour.
    for (std::int64_t t = 0; t < years * 366 * 24; ++t) b.add(t * hour, v);
    b.add(0, v);  // long behind every span
    const std::int64_t latest = (years * 366 * 24 - 1) * hour;
    for (std::size_t s = 0; s < access::BUCKET_STEPS.size(); ++s) {
        SCOPED_TRACE(access::BUCKET_STEPS[s].label);
        const auto& q = b.steps[s].buckets;
        ASSERT_FALSE(q.empty());
        EXPECT_GE(q.front().start, latest - access::BUCKET_STEPS[s].keep * 1'000'000);
        EXPECT_EQ(q.back().start, latest);
        // If the late reading at time 0 had been taken in, it would have either left a bucket
        // older than the span or raised the first bucket's count to 2.
        EXPECT_EQ(q.front().cells[0].count, 1u);
    }
}

// The step a window is drawn with: the finest that stays within the chart's points, merged runs
// of the coarsest when none does.
TEST(BucketSpan, TheFinestStepThatFitsTheBudget) {
    access::BoardBuckets b;
    std::array<double, access::BUCKET_COLUMNS> v{};
    v.fill(2);
    const std::int64_t minute = 60'000'000;
    const std::int64_t now = std::int64_t{400} * 86400 * 1'000'000;
    // The readings cover 366 days, a day more than the longest window, so no window starts before
    // the data.
    for (std::int64_t t = now - 366 * 1440 * minute; t <= now; t += 7 * minute) b.add(t, v);
    struct Window {
        std::string name;
        std::int64_t minutes;
        std::string width;
    };
    // The width follows from the window's length, not from how many buckets hold readings. 12 h
    // would need 4320 buckets of 10 s, over the 3000 allowed, so 1 min is taken with 720. 30 days
    // fit at 15 min with 2880, and 1 year at 3 h with 2920.
    const std::vector<Window> windows = {
        {"4 h", 240, "10 s"},        {"12 h", 720, "1 min"},       {"1 day", 1440, "1 min"},
        {"7 days", 10080, "15 min"}, {"30 days", 43200, "15 min"}, {"1 year", 525600, "3 h"},
    };
    for (const Window& w : windows) {
        SCOPED_TRACE(w.name);
        access::DrawnBuckets d = access::drawn_buckets(b, now - w.minutes * minute, now + 1, 3000);
        EXPECT_EQ(access::width_label(d.width), w.width);
        EXPECT_LE(d.buckets.size(), 3000u);
        ASSERT_FALSE(d.buckets.empty());
        // Every reading is 2, so merged buckets must still have a mean of 2; adding the means of a
        // run together would show.
        EXPECT_EQ(d.buckets.back().cells[0].mean, 2.0f);
    }
}

}  // namespace

namespace {

// Runs of buckets merged as drawn_buckets merged them one cell at a time: the reference the runs
// it draws are compared with, byte for byte.
access::DrawnBuckets merged_one_by_one(const access::BoardBuckets& b, std::int64_t from, std::int64_t to,
                                       std::size_t budget) {
    const std::int64_t us = 1'000'000;
    access::DrawnBuckets out;
    out.step = access::step_for_span(b, from, to, budget);
    const std::int64_t step_seconds = access::BUCKET_STEPS[out.step].seconds;
    const auto slots = static_cast<std::uint64_t>((to - from) / (step_seconds * us)) + 1;
    out.width = step_seconds * static_cast<std::int64_t>((slots + budget - 1) / budget);
    const std::int64_t width = out.width * us;
    std::vector<std::array<double, access::BUCKET_COLUMNS>> sums;
    for (const access::Bucket* x : access::buckets_in(b, out.step, from, to)) {
        const std::int64_t start = floor_to(x->start, width);
        if (out.buckets.empty() || out.buckets.back().start != start) {
            out.buckets.emplace_back().start = start;
            sums.emplace_back().fill(0);
        }
        access::Bucket& into = out.buckets.back();
        into.readings += x->readings;
        for (std::size_t c = 0; c < access::BUCKET_COLUMNS; ++c) {
            const access::BucketCell& from_cell = x->cells[c];
            if (from_cell.count == 0) continue;
            access::BucketCell& cell = into.cells[c];
            sums.back()[c] += static_cast<double>(from_cell.mean) * from_cell.count;
            cell.count += from_cell.count;
            cell.min = std::min(cell.min, from_cell.min);
            cell.max = std::max(cell.max, from_cell.max);
        }
    }
    for (std::size_t k = 0; k < out.buckets.size(); ++k) {
        for (std::size_t c = 0; c < access::BUCKET_COLUMNS; ++c) {
            access::BucketCell& cell = out.buckets[k].cells[c];
            if (cell.count > 0) cell.mean = static_cast<float>(sums[k][c] / static_cast<double>(cell.count));
        }
    }
    return out;
}

}  // namespace

// Hours of a year merged into runs for the longest windows equal the runs merged one cell at a
// time: with cells without values, signed zeros, values of every size, pauses between runs and
// inside them, a window starting inside a run, and counts too large for the fast way.
TEST(BucketRuns, MergedAsOneCellAtATime) {
    std::mt19937_64 random(11);
    const double specials[] = {NAN, 0.0, -0.0, 1e300, -1e300, 1e-300, 3.4e38, -3.4e38};
    auto value = [&] {
        const std::uint64_t pick = random() % 12;
        if (pick == 0) return specials[random() % std::size(specials)];
        return std::ldexp(static_cast<double>(random() % 2000000) - 1e6, static_cast<int>(random() % 60) - 30);
    };
    const std::int64_t hour = std::int64_t{3600} * 1'000'000;
    access::BoardBuckets b;
    for (std::int64_t h = 0; h < 366 * 24; ++h) {
        if (h % 1000 > 960 || h % 97 == 13) continue;  // pauses: long ones, and single hours
        for (int r = 0; r < 3; ++r) {
            std::array<double, access::BUCKET_COLUMNS> v{};
            for (double& x : v) x = value();
            b.add(h * hour + r * 600'000'000, v);
        }
    }
    const std::int64_t to = 366 * 24 * hour;
    struct Window {
        const char* name;
        std::int64_t from;
        std::size_t budget;
    };
    const std::vector<Window> windows = {
        {"the whole year", 0, 1000},
        {"from inside a run", 5 * hour + 7, 1000},
        {"runs of many hours", 3 * hour, 40},
        {"the last 60 days", to - 60 * 24 * hour, 1000},
    };
    auto compare = [&](const access::BoardBuckets& buckets) {
        for (const Window& w : windows) {
            SCOPED_TRACE(w.name);
            const access::DrawnBuckets got = access::drawn_buckets(buckets, w.from, to, w.budget);
            const access::DrawnBuckets want = merged_one_by_one(buckets, w.from, to, w.budget);
            ASSERT_GT(got.width, access::BUCKET_STEPS.back().seconds);  // runs merged
            EXPECT_EQ(got.width, want.width);
            ASSERT_EQ(got.buckets.size(), want.buckets.size());
            for (std::size_t k = 0; k < got.buckets.size(); ++k) {
                const access::Bucket &g = got.buckets[k], &x = want.buckets[k];
                ASSERT_EQ(g.start, x.start);
                EXPECT_EQ(g.readings, x.readings);
                EXPECT_EQ(std::memcmp(g.cells.data(), x.cells.data(), sizeof g.cells), 0) << "run " << k;
            }
        }
    };
    compare(b);
    // A count of 2^31 or more in one bucket: the lanes' signed conversion cannot take it.
    access::BoardBuckets large = b;
    large.steps.back().buckets[100].cells[2].count = 0x80000003u;
    compare(large);
}
