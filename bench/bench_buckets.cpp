// Taking readings into a board's buckets: 30 days of readings once a second (2,592,000) added to
// a BoardBuckets, side by side in the same iterations: in runs of 1,024 as a whole read hands them
// on, with the processor's widest lanes (the station's way) and with the lanes every x86-64 has;
// one at a time with the widest lanes; and one at a time the way it was done before (kept below
// as the reference). Each way's buckets are checked equal to the reference's, to the bit.
//
//   build/bench/bench_buckets --benchmark_counters_tabular=true
//
// Counters: ns of this thread's CPU time per reading: widest_ns, baseline_ns, one_by_one_ns,
// before_ns; each over before_ns as *_ratio; wide_lanes 1 when the processor has AVX2. Arg 1: the
// board has an NH3 curve (NH3 made for each reading, the same in every way).
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

#include "access/buckets.hpp"
#include "ammonia/calibration.hpp"
#include "bench/board_values.hpp"
#include "core/live_layout.hpp"

using namespace nh3;

namespace {

constexpr std::int64_t US = 1'000'000;

// ---- The way before: each step in turn, four cells at a time with SSE2 -----------------------------

std::int64_t floor_to(std::int64_t t, std::int64_t width) {
    std::int64_t q = t / width;
    if (t % width != 0 && t < 0) --q;
    return q * width;
}

#if defined(__SSE2__)
bool add_four_before(access::BucketCell* cells, const double* values) {
    float* at = &cells[0].min;
    __m128 min = _mm_loadu_ps(at), max = _mm_loadu_ps(at + 4), mean = _mm_loadu_ps(at + 8),
           count = _mm_loadu_ps(at + 12);
    _MM_TRANSPOSE4_PS(min, max, mean, count);
    const __m128d v01 = _mm_loadu_pd(values), v23 = _mm_loadu_pd(values + 2);
    const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffff));
    const __m128d inf = _mm_set1_pd(std::numeric_limits<double>::infinity());
    const __m128 finite =
        _mm_shuffle_ps(_mm_castpd_ps(_mm_cmplt_pd(_mm_and_pd(v01, magnitude), inf)),
                       _mm_castpd_ps(_mm_cmplt_pd(_mm_and_pd(v23, magnitude), inf)), _MM_SHUFFLE(2, 0, 2, 0));
    const __m128i counted = _mm_sub_epi32(_mm_castps_si128(count), _mm_castps_si128(finite));
    if (_mm_movemask_ps(_mm_castsi128_ps(counted)) != 0) return false;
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

void add_cells_before(access::Bucket& b, const std::array<double, access::BUCKET_COLUMNS>& values) {
    ++b.readings;
    std::size_t c = 0;
#if defined(__SSE2__)
    for (; c < access::BUCKET_COLUMNS && add_four_before(&b.cells[c], &values[c]); c += 4) {}
#endif
    for (; c < access::BUCKET_COLUMNS; ++c) b.cells[c].add(values[c]);
}

void add_to_before(access::BucketSeries& series, const access::BucketStepInfo& step, std::int64_t pc,
                   const std::array<double, access::BUCKET_COLUMNS>& values) {
    const std::int64_t width = step.seconds * US;
    auto& q = series.buckets;
    if (!q.empty() && pc >= q.back().start && pc - q.back().start < width) {
        add_cells_before(q.back(), values);
        return;
    }
    const std::int64_t start = floor_to(pc, width);
    if (start < series.dropped_before) return;
    auto at = q.end();
    if (q.empty() || q.back().start < start) {
        q.emplace_back().start = start;
        at = q.end() - 1;
    } else {
        at = std::lower_bound(q.begin(), q.end(), start,
                              [](const access::Bucket& b, std::int64_t s) { return b.start < s; });
        if (at == q.end() || at->start != start) {
            at = q.insert(at, access::Bucket{});
            at->start = start;
        }
    }
    add_cells_before(*at, values);
    const std::int64_t keep_from = q.back().start - step.keep * US;
    while (!q.empty() && q.front().start < keep_from) {
        q.pop_front();
        series.dropped_before = keep_from;
    }
}

// The column lookup as it was, at run time for every reading.
[[gnu::noinline]] std::optional<std::size_t> bucket_column_before(std::string_view name) {
    for (std::size_t c = 0; c < core::MEASUREMENT_COLUMNS.size(); ++c) {
        if (core::MEASUREMENT_COLUMNS[c] == name) return c;
    }
    if (name == "nh3_ppm") return access::NH3_BUCKET;
    return std::nullopt;
}

void add_before(access::BoardBuckets& b, std::int64_t pc, std::array<double, access::BUCKET_COLUMNS> values) {
    values[access::NH3_BUCKET] =
        b.curve ? ammonia::nh3_ppm(*b.curve, values[*bucket_column_before("r2_ohm")],
                                   values[*bucket_column_before("t_c")], values[*bucket_column_before("rh_pct")])
                : std::numeric_limits<double>::quiet_NaN();
    for (std::size_t s = 0; s < access::BUCKET_STEPS.size(); ++s)
        add_to_before(b.steps[s], access::BUCKET_STEPS[s], pc, values);
}

// ---- The readings --------------------------------------------------------------------------------

// 30 days once a second, values that vary like a board's, now and then a field missing.
const std::vector<access::BucketReading>& month_at_1hz() {
    static const std::vector<access::BucketReading> readings = [] {
        std::vector<access::BucketReading> out;
        const std::int64_t start = std::int64_t{1'767'225'600} * US;
        for (std::int64_t i = 0; i < 30 * 86400; ++i) {
            access::BucketReading r{start + i * US + (i * 7919) % 900'000, {}};
            r.values = benchrows::board_values(i);
            if (i % 1009 == 0) r.values[2] = std::numeric_limits<double>::quiet_NaN();
            out.push_back(r);
        }
        return out;
    }();
    return readings;
}

std::optional<ammonia::Calibration> curve(bool with) {
    if (!with) return std::nullopt;
    ammonia::Calibration c;
    c.points = {{50000, 0, {}, {}, {}, {}, {}}, {10000, 50, {}, {}, {}, {}, {}}};
    c.k_t = 0.01;
    c.k_rh = 0.002;
    return c;
}

double thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

bool same(const access::BoardBuckets& a, const access::BoardBuckets& b) {
    for (std::size_t s = 0; s < a.steps.size(); ++s) {
        const auto &x = a.steps[s], &y = b.steps[s];
        if (x.dropped_before != y.dropped_before || x.buckets.size() != y.buckets.size()) return false;
        for (std::size_t i = 0; i < x.buckets.size(); ++i) {
            if (std::memcmp(&x.buckets[i], &y.buckets[i], sizeof(access::Bucket)) != 0) return false;
        }
    }
    return true;
}

// The station takes the readings of a whole read in runs of this many.
constexpr std::size_t RUN = 1024;

void BM_AddMonthAt1Hz(benchmark::State& state) {
    const std::vector<access::BucketReading>& readings = month_at_1hz();
    const std::optional<ammonia::Calibration> c = curve(state.range(0) != 0);
    double widest = 0, baseline = 0, one_by_one = 0, before = 0;
    bool equal = true;
    auto timed = [&](access::CellLanes lanes, auto add) {
        access::use_cell_lanes(lanes);
        access::BoardBuckets b;
        b.curve = c;
        const double t0 = thread_cpu_ns();
        add(b);
        const double ns = thread_cpu_ns() - t0;
        benchmark::DoNotOptimize(b.steps[0].buckets.back());
        return std::make_pair(ns, std::move(b));
    };
    auto in_runs = [&](access::BoardBuckets& b) {
        for (std::size_t i = 0; i < readings.size(); i += RUN)
            b.add(std::span(readings).subspan(i, std::min(RUN, readings.size() - i)));
    };
    auto each = [&](access::BoardBuckets& b) {
        for (const access::BucketReading& r : readings) b.add(r.pc, r.values);
    };
    for (auto _ : state) {
        auto [ns_before, ref] = timed(access::CellLanes::Widest, [&](access::BoardBuckets& b) {
            for (const access::BucketReading& r : readings) add_before(b, r.pc, r.values);
        });
        auto [ns_widest, wide] = timed(access::CellLanes::Widest, in_runs);
        auto [ns_baseline, base] = timed(access::CellLanes::Baseline, in_runs);
        auto [ns_each, one] = timed(access::CellLanes::Widest, each);
        before += ns_before;
        widest += ns_widest;
        baseline += ns_baseline;
        one_by_one += ns_each;
        equal = equal && same(ref, wide) && same(ref, base) && same(ref, one);
    }
    access::use_cell_lanes(access::CellLanes::Widest);
    if (!equal) state.counters["DIFFER"] = 1;
    const double n = static_cast<double>(state.iterations()) * static_cast<double>(readings.size());
    state.counters["before_ns"] = before / n;
    state.counters["widest_ns"] = widest / n;
    state.counters["baseline_ns"] = baseline / n;
    state.counters["one_by_one_ns"] = one_by_one / n;
    state.counters["widest_ratio"] = widest / before;
    state.counters["baseline_ratio"] = baseline / before;
    state.counters["one_by_one_ratio"] = one_by_one / before;
    state.counters["wide_lanes"] = access::wide_cell_lanes() ? 1 : 0;
}

}  // namespace

BENCHMARK(BM_AddMonthAt1Hz)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK_MAIN();
