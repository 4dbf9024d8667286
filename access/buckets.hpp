#pragma once
// Buckets of a board's history for long windows: per step (10 s, 1 min, 15 min, 1 h by PC time),
// for each measurement column and NH3, the count, minimum, maximum and mean of the readings whose
// PC time falls in the bucket. They are fed once per reading as rows are taken in, in any PC-time
// order, and each step keeps only a bounded span behind the latest bucket, so memory does not grow
// with the file.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ammonia/calibration.hpp"
#include "core/live_layout.hpp"

namespace nh3::access {

// The columns bucketed: the seven measurements in the live-file layout's order, then NH3.
inline constexpr std::size_t BUCKET_COLUMNS = core::MEASUREMENT_COLUMNS.size() + 1;
inline constexpr std::size_t NH3_BUCKET = BUCKET_COLUMNS - 1;

// The bucket column of a column name (a measurement or "nh3_ppm"), or nothing.
constexpr std::optional<std::size_t> bucket_column(std::string_view name) {
    for (std::size_t c = 0; c < core::MEASUREMENT_COLUMNS.size(); ++c) {
        if (core::MEASUREMENT_COLUMNS[c] == name) return c;
    }
    if (name == "nh3_ppm") return NH3_BUCKET;
    return std::nullopt;
}

// Single precision keeps a year of buckets small; a chart of means needs no more digits.
// Values that are not finite (missing, infinities) are not counted.
struct BucketCell {
    float min = std::numeric_limits<float>::infinity();
    float max = -std::numeric_limits<float>::infinity();
    float mean = 0;
    std::uint32_t count = 0;
    void add(double v);
};

struct Bucket {
    std::int64_t start = 0;      // PC time (microseconds) of the bucket's start, a multiple of the step
    std::uint32_t readings = 0;  // readings in the bucket, whatever their fields hold
    std::array<BucketCell, BUCKET_COLUMNS> cells{};
};

struct BucketStepInfo {
    std::int64_t seconds;    // the bucket width
    std::int64_t keep;       // seconds kept behind the latest bucket
    std::string_view label;  // "10 s", "1 min", ...
};

// Each step keeps the span a chart of up to a few thousand points needs from it: finer steps
// serve short spans (recent, or a zoom into one), coarser ones the long windows.
inline constexpr std::array<BucketStepInfo, 4> BUCKET_STEPS = {{
    {10, 2 * 86400, "10 s"},
    {60, 14 * 86400, "1 min"},
    {900, 400 * 86400, "15 min"},
    {3600, 10 * 366 * 86400, "1 h"},
}};

// One step's buckets with a reading, in PC-time order.
struct BucketSeries {
    std::deque<Bucket> buckets;
    std::int64_t dropped_before = std::numeric_limits<std::int64_t>::min();  // PC times before this are let go
};

struct BucketReading {
    std::int64_t pc = 0;
    std::array<double, BUCKET_COLUMNS> values{};
};

struct BoardBuckets {
    std::array<BucketSeries, BUCKET_STEPS.size()> steps;
    // The NH3 curve the NH3 cells are made with (none: no NH3 cells).
    std::optional<ammonia::Calibration> curve;

    // One reading at PC time `pc` (microseconds) with its values by bucket column (NaN: missing);
    // the NH3 value is made here from R2, T and RH when a curve is set (the NH3 column given is
    // not read).
    void add(std::int64_t pc, const std::array<double, BUCKET_COLUMNS>& values);
    // Readings in their order, each as the one above takes it: the same buckets, to the bit, and
    // many at once cost less (each step's bucket stays in the lanes while readings fall in it).
    void add(std::span<const BucketReading> readings);
    std::size_t bytes() const;
    // The first PC time every step still holds readings from; the earliest kept bucket otherwise.
    std::optional<std::int64_t> earliest() const;
};

// The lanes readings are taken into cells with: the widest the processor has (the default), or the
// baseline every x86-64 has. Both give the same cells to the bit; tests and benchmarks pick.
enum class CellLanes { Widest, Baseline };
void use_cell_lanes(CellLanes lanes);
bool wide_cell_lanes();  // whether the processor has lanes wider than the baseline

// Whether a curve equals the one the buckets were made with (both none included).
bool same_curve(const std::optional<ammonia::Calibration>& a, const ammonia::Calibration* b);

// The finest step that draws [from, to) in at most `budget` buckets and still holds that span,
// or the coarsest step when none does; `to` - `from` in microseconds.
std::size_t step_for_span(const BoardBuckets& b, std::int64_t from, std::int64_t to, std::size_t budget);

// Readings with a PC time in [from, to) by the finest step that holds that span (whole buckets
// at its edges).
std::uint64_t readings_in(const BoardBuckets& b, std::int64_t from, std::int64_t to);

// The buckets of step `step` with a start in [from, to), and the one `from` falls in.
std::vector<const Bucket*> buckets_in(const BoardBuckets& b, std::size_t step, std::int64_t from, std::int64_t to);

// A span drawn from buckets: the chosen step's buckets in [from, to), neighbours merged in runs
// of `factor` when even the coarsest step holds more than the budget.
struct DrawnBuckets {
    std::size_t step = 0;
    std::int64_t width = 0;  // seconds per drawn bucket (the step's, times the factor)
    std::vector<Bucket> buckets;
};
DrawnBuckets drawn_buckets(const BoardBuckets& b, std::int64_t from, std::int64_t to, std::size_t budget);

// A bucket width as the page says it: "10 s", "1 min", "15 min", "1 h", "3 h", "2 j".
std::string width_label(std::int64_t seconds);

}  // namespace nh3::access
