#include "access/buckets.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

namespace nh3::access {

namespace {

constexpr std::int64_t US_PER_SECOND = 1'000'000;

std::int64_t floor_to(std::int64_t t, std::int64_t width) {
    std::int64_t q = t / width;
    if (t % width != 0 && t < 0) --q;
    return q * width;
}

#if defined(__SSE2__)
// Four cells at once, each exactly as BucketCell::add takes its value (the same operations in the
// same order, on four lanes). False, with nothing changed, when a count is too large for the
// lanes' signed conversion.
bool add_four(BucketCell* cells, const double* values) {
    static_assert(sizeof(BucketCell) == 4 * sizeof(float) && offsetof(BucketCell, count) == 3 * sizeof(float));
    float* at = &cells[0].min;
    __m128 min = _mm_loadu_ps(at), max = _mm_loadu_ps(at + 4), mean = _mm_loadu_ps(at + 8),
           count = _mm_loadu_ps(at + 12);
    _MM_TRANSPOSE4_PS(min, max, mean, count);  // cells by lane: mins, maxes, means, counts
    const __m128d v01 = _mm_loadu_pd(values), v23 = _mm_loadu_pd(values + 2);
    // Finite values only: |v| below infinity (a NaN compares false).
    const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffff));
    const __m128d inf = _mm_set1_pd(std::numeric_limits<double>::infinity());
    const __m128 finite =
        _mm_shuffle_ps(_mm_castpd_ps(_mm_cmplt_pd(_mm_and_pd(v01, magnitude), inf)),
                       _mm_castpd_ps(_mm_cmplt_pd(_mm_and_pd(v23, magnitude), inf)), _MM_SHUFFLE(2, 0, 2, 0));
    const __m128i counted = _mm_sub_epi32(_mm_castps_si128(count), _mm_castps_si128(finite));
    if (_mm_movemask_ps(_mm_castsi128_ps(counted)) != 0) return false;  // a count of 2^31 or more
    const __m128 f = _mm_movelh_ps(_mm_cvtpd_ps(v01), _mm_cvtpd_ps(v23));
    const __m128 m = mean;
    const __m128d m01 = _mm_cvtps_pd(m), m23 = _mm_cvtps_pd(_mm_movehl_ps(m, m));
    const __m128d c01 = _mm_cvtepi32_pd(counted), c23 = _mm_cvtepi32_pd(_mm_shuffle_epi32(counted, 0xee));
    const __m128d moved01 = _mm_add_pd(m01, _mm_div_pd(_mm_sub_pd(v01, m01), c01));
    const __m128d moved23 = _mm_add_pd(m23, _mm_div_pd(_mm_sub_pd(v23, m23), c23));
    const __m128 moved = _mm_movelh_ps(_mm_cvtpd_ps(moved01), _mm_cvtpd_ps(moved23));
    auto pick = [&](__m128 taken, __m128 kept) {
        return _mm_or_ps(_mm_and_ps(finite, taken), _mm_andnot_ps(finite, kept));
    };
    // std::min(min, f) is (f < min ? f : min), as minps(f, min); std::max(max, f) likewise.
    min = pick(_mm_min_ps(f, min), min);
    max = pick(_mm_max_ps(f, max), max);
    mean = pick(moved, mean);
    count = _mm_castsi128_ps(counted);
    _MM_TRANSPOSE4_PS(min, max, mean, count);
    _mm_storeu_ps(at, min);
    _mm_storeu_ps(at + 4, max);
    _mm_storeu_ps(at + 8, mean);
    _mm_storeu_ps(at + 12, count);
    return true;
}
#endif

// A reading's values into a bucket: as BucketCell::add takes each, four cells at once where the
// processor has the lanes (this runs for every reading of a whole read, at every step).
void add_cells(Bucket& b, const std::array<double, BUCKET_COLUMNS>& values) {
    ++b.readings;
    std::size_t c = 0;
#if defined(__SSE2__)
    static_assert(BUCKET_COLUMNS % 4 == 0);
    for (; c < BUCKET_COLUMNS && add_four(&b.cells[c], &values[c]); c += 4) {}
#endif
    for (; c < BUCKET_COLUMNS; ++c) b.cells[c].add(values[c]);
}

void add_to(BucketSeries& series, const BucketStepInfo& step, std::int64_t pc,
            const std::array<double, BUCKET_COLUMNS>& values) {
    const std::int64_t width = step.seconds * US_PER_SECOND;
    auto& q = series.buckets;
    // Most readings fall in the latest bucket: it is found without a division, and it stays the
    // latest, so nothing falls out of the kept span.
    if (!q.empty() && pc >= q.back().start && pc - q.back().start < width) {
        add_cells(q.back(), values);
        return;
    }
    const std::int64_t start = floor_to(pc, width);
    if (start < series.dropped_before) return;  // behind the span this step keeps
    auto at = q.end();
    if (q.empty() || q.back().start < start) {
        q.emplace_back().start = start;
        at = q.end() - 1;
    } else {
        // Rows arrive mostly in PC-time order: look from the back.
        at = std::lower_bound(q.begin(), q.end(), start, [](const Bucket& b, std::int64_t s) { return b.start < s; });
        if (at == q.end() || at->start != start) {
            at = q.insert(at, Bucket{});
            at->start = start;
        }
    }
    add_cells(*at, values);
    // Let go of what fell out of the kept span behind the latest bucket.
    const std::int64_t keep_from = q.back().start - step.keep * US_PER_SECOND;
    while (!q.empty() && q.front().start < keep_from) {
        q.pop_front();
        series.dropped_before = keep_from;
    }
}

}  // namespace

std::optional<std::size_t> bucket_column(std::string_view name) {
    for (std::size_t c = 0; c < core::MEASUREMENT_COLUMNS.size(); ++c) {
        if (core::MEASUREMENT_COLUMNS[c] == name) return c;
    }
    if (name == "nh3_ppm") return NH3_BUCKET;
    return std::nullopt;
}

void BucketCell::add(double v) {
    if (!std::isfinite(v)) return;
    const auto f = static_cast<float>(v);
    min = std::min(min, f);
    max = std::max(max, f);
    ++count;
    // The mean moves by each value's share rather than summing, so a float holds it well.
    const double m = static_cast<double>(mean);
    mean = static_cast<float>(m + (v - m) / static_cast<double>(count));
}

void BoardBuckets::add(std::int64_t pc, std::array<double, BUCKET_COLUMNS> values) {
    values[NH3_BUCKET] = curve ? ammonia::nh3_ppm(*curve, values[*bucket_column("r2_ohm")],
                                                  values[*bucket_column("t_c")], values[*bucket_column("rh_pct")])
                               : std::numeric_limits<double>::quiet_NaN();
    for (std::size_t s = 0; s < BUCKET_STEPS.size(); ++s) add_to(steps[s], BUCKET_STEPS[s], pc, values);
}

std::size_t BoardBuckets::bytes() const {
    std::size_t n = 0;
    for (const BucketSeries& s : steps) n += s.buckets.size() * sizeof(Bucket);
    return n;
}

std::optional<std::int64_t> BoardBuckets::earliest() const {
    std::optional<std::int64_t> out;
    for (const BucketSeries& s : steps) {
        if (!s.buckets.empty()) out = out ? std::min(*out, s.buckets.front().start) : s.buckets.front().start;
    }
    return out;
}

bool same_curve(const std::optional<ammonia::Calibration>& a, const ammonia::Calibration* b) {
    if (!a || b == nullptr) return !a && b == nullptr;
    return ammonia::calibration_json(*a) == ammonia::calibration_json(*b);
}

std::size_t step_for_span(const BoardBuckets& b, std::int64_t from, std::int64_t to, std::size_t budget) {
    for (std::size_t s = 0; s < BUCKET_STEPS.size(); ++s) {
        const std::int64_t width = BUCKET_STEPS[s].seconds * US_PER_SECOND;
        const std::int64_t span = to > from ? to - from : 0;
        const auto count = static_cast<std::uint64_t>(span / width) + 1;
        if (count <= budget && from >= b.steps[s].dropped_before) return s;
    }
    return BUCKET_STEPS.size() - 1;
}

std::uint64_t readings_in(const BoardBuckets& b, std::int64_t from, std::int64_t to) {
    std::size_t step = BUCKET_STEPS.size() - 1;
    for (std::size_t s = 0; s < BUCKET_STEPS.size(); ++s) {
        if (from >= b.steps[s].dropped_before) {
            step = s;
            break;
        }
    }
    std::uint64_t n = 0;
    for (const Bucket* x : buckets_in(b, step, from, to)) n += x->readings;
    return n;
}

std::vector<const Bucket*> buckets_in(const BoardBuckets& b, std::size_t step, std::int64_t from, std::int64_t to) {
    std::vector<const Bucket*> out;
    const auto& q = b.steps[step].buckets;
    // The bucket the window's start falls in is drawn too.
    from = floor_to(from, BUCKET_STEPS[step].seconds * US_PER_SECOND);
    auto first =
        std::lower_bound(q.begin(), q.end(), from, [](const Bucket& x, std::int64_t s) { return x.start < s; });
    for (auto it = first; it != q.end() && it->start < to; ++it) out.push_back(&*it);
    return out;
}

namespace {

using Buckets = std::deque<Bucket>::const_iterator;
using Sums = std::vector<std::array<double, BUCKET_COLUMNS>>;

// The buckets from `first` on that start before `to`, in PC-time order, merged into runs `width`
// long: count, minimum, maximum and the sum of values of each cell (a cell without values, as
// made, changes nothing).
void merge_one_by_one(Buckets first, Buckets last, std::int64_t to, std::int64_t width, std::vector<Bucket>& runs,
                      Sums& sums) {
    for (auto it = first; it != last && it->start < to; ++it) {
        const Bucket& x = *it;
        const std::int64_t start = floor_to(x.start, width);
        if (runs.empty() || runs.back().start != start) {
            runs.emplace_back().start = start;
            sums.emplace_back().fill(0);
        }
        Bucket& into = runs.back();
        std::array<double, BUCKET_COLUMNS>& sum = sums.back();
        into.readings += x.readings;
        for (std::size_t c = 0; c < BUCKET_COLUMNS; ++c) {
            const BucketCell& from_cell = x.cells[c];
            if (from_cell.count == 0) continue;
            BucketCell& cell = into.cells[c];
            sum[c] += static_cast<double>(from_cell.mean) * from_cell.count;
            cell.count += from_cell.count;
            cell.min = std::min(cell.min, from_cell.min);
            cell.max = std::max(cell.max, from_cell.max);
        }
    }
}

#if defined(__SSE2__)
// Four cells of a run, by lane: each as merge_one_by_one takes its cell in (the same operations
// in the same order). A cell without values (+inf, -inf, 0, 0) leaves every lane as it was, the
// sum as well: sums start at +0 and never are -0, so adding +0 changes none.
struct FourCells {
    __m128 min = _mm_set1_ps(std::numeric_limits<float>::infinity());
    __m128 max = _mm_set1_ps(-std::numeric_limits<float>::infinity());
    __m128i count = _mm_setzero_si128();
    __m128d sum01 = _mm_setzero_pd(), sum23 = _mm_setzero_pd();

    // The cells' minimums, maximums, means and counts by lane.
    struct Lanes {
        __m128 min, max, mean, count;
    };
    static Lanes lanes_of(const BucketCell* cells) {
        const float* at = &cells[0].min;
        Lanes l{_mm_loadu_ps(at), _mm_loadu_ps(at + 4), _mm_loadu_ps(at + 8), _mm_loadu_ps(at + 12)};
        _MM_TRANSPOSE4_PS(l.min, l.max, l.mean, l.count);
        return l;
    }
    // Whether every count is below 2^31, as the lanes' signed conversion needs.
    static bool fits(const Lanes& l) { return _mm_movemask_ps(l.count) == 0; }

    void take(const Lanes& l) {
        // std::min(cell, from) is (from < cell ? from : cell), as minps(from, cell); std::max likewise.
        min = _mm_min_ps(l.min, min);
        max = _mm_max_ps(l.max, max);
        const __m128i n = _mm_castps_si128(l.count);
        count = _mm_add_epi32(count, n);
        sum01 = _mm_add_pd(sum01, _mm_mul_pd(_mm_cvtps_pd(l.mean), _mm_cvtepi32_pd(n)));
        sum23 = _mm_add_pd(sum23, _mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(l.mean, l.mean)),
                                             _mm_cvtepi32_pd(_mm_shuffle_epi32(n, 0xee))));
    }
    // Into the run's cells (their means left at 0) and sums.
    void put(BucketCell* cells, double* sums) const {
        static_assert(sizeof(BucketCell) == 4 * sizeof(float) && offsetof(BucketCell, count) == 3 * sizeof(float));
        __m128 a = min, b = max, c = _mm_setzero_ps(), d = _mm_castsi128_ps(count);
        _MM_TRANSPOSE4_PS(a, b, c, d);
        float* at = &cells[0].min;
        _mm_storeu_ps(at, a);
        _mm_storeu_ps(at + 4, b);
        _mm_storeu_ps(at + 8, c);
        _mm_storeu_ps(at + 12, d);
        _mm_storeu_pd(sums, sum01);
        _mm_storeu_pd(sums + 2, sum23);
    }
};
#endif

// merge_one_by_one with the cells four at a time where the processor has the lanes ("tout" over a
// year merges thousands of buckets at every tick). False, with the runs unfinished, when a count
// is too large for the lanes.
bool merge_four_at_once(Buckets first, Buckets last, std::int64_t to, std::int64_t width, std::vector<Bucket>& runs,
                        Sums& sums) {
#if defined(__SSE2__)
    static_assert(BUCKET_COLUMNS == 8);
    FourCells low, high;
    std::int64_t run_end = 0;
    auto finish = [&] {
        low.put(&runs.back().cells[0], &sums.back()[0]);
        high.put(&runs.back().cells[4], &sums.back()[4]);
    };
    for (auto it = first; it != last && it->start < to; ++it) {
        const Bucket& x = *it;
        const FourCells::Lanes l = FourCells::lanes_of(&x.cells[0]), h = FourCells::lanes_of(&x.cells[4]);
        if (!FourCells::fits(l) || !FourCells::fits(h)) return false;
        if (runs.empty() || x.start >= run_end) {
            if (!runs.empty()) finish();
            const std::int64_t start = floor_to(x.start, width);
            run_end = start + width;
            runs.emplace_back().start = start;
            sums.emplace_back();
            low = FourCells{};
            high = FourCells{};
        }
        runs.back().readings += x.readings;
        low.take(l);
        high.take(h);
    }
    if (!runs.empty()) finish();
    return true;
#else
    (void)first, (void)last, (void)to, (void)width, (void)runs, (void)sums;
    return false;
#endif
}

}  // namespace

DrawnBuckets drawn_buckets(const BoardBuckets& b, std::int64_t from, std::int64_t to, std::size_t budget) {
    DrawnBuckets out;
    budget = std::max<std::size_t>(budget, 1);
    out.step = step_for_span(b, from, to, budget);
    const std::int64_t step_seconds = BUCKET_STEPS[out.step].seconds;
    const std::int64_t span = to > from ? to - from : 0;
    const auto slots = static_cast<std::uint64_t>(span / (step_seconds * US_PER_SECOND)) + 1;
    const std::int64_t factor = static_cast<std::int64_t>((slots + budget - 1) / budget);
    out.width = step_seconds * std::max<std::int64_t>(factor, 1);
    const std::int64_t width = out.width * US_PER_SECOND;
    // The step's buckets from the one `from` falls in, read in place (this runs at every tick).
    const auto& q = b.steps[out.step].buckets;
    auto it = std::lower_bound(q.begin(), q.end(), floor_to(from, step_seconds * US_PER_SECOND),
                               [](const Bucket& x, std::int64_t s) { return x.start < s; });
    if (factor <= 1) {
        for (; it != q.end() && it->start < to; ++it) out.buckets.push_back(*it);
        return out;
    }
    // Runs of buckets merged: sums of each run's values, one division per cell at the end.
    std::vector<std::array<double, BUCKET_COLUMNS>> sums;
    out.buckets.reserve(budget + 1);
    sums.reserve(budget + 1);
    if (!merge_four_at_once(it, q.end(), to, width, out.buckets, sums)) {
        out.buckets.clear();
        sums.clear();
        merge_one_by_one(it, q.end(), to, width, out.buckets, sums);
    }
    for (std::size_t k = 0; k < out.buckets.size(); ++k) {
        for (std::size_t c = 0; c < BUCKET_COLUMNS; ++c) {
            BucketCell& cell = out.buckets[k].cells[c];
            if (cell.count > 0) cell.mean = static_cast<float>(sums[k][c] / static_cast<double>(cell.count));
        }
    }
    return out;
}

std::string width_label(std::int64_t seconds) {
    if (seconds % 86400 == 0) return std::to_string(seconds / 86400) + " j";
    if (seconds % 3600 == 0) return std::to_string(seconds / 3600) + " h";
    if (seconds % 60 == 0) return std::to_string(seconds / 60) + " min";
    return std::to_string(seconds) + " s";
}

}  // namespace nh3::access
