#include "access/buckets.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstddef>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace nh3::access {

namespace {

constexpr std::int64_t US_PER_SECOND = 1'000'000;

// Integer division rounds toward zero, so a negative time off a boundary needs one step more: with
// width 10, t = -1 gives q = 0, lowered to -1, and the result is -10. `width` must be positive.
std::int64_t floor_to(std::int64_t t, std::int64_t width) {
    std::int64_t q = t / width;
    if (t % width != 0 && t < 0) --q;
    return q * width;
}

// ---- Readings into a bucket's cells -----------------------------------------------------------------
// This runs for every reading of a whole read at every step. A reading's values are made ready
// for the lanes once, then taken into each step's bucket; while readings fall in a step's bucket,
// its cells stay in the lanes (by kind: mins, maxes, means, counts) and go back to the bucket when
// the readings leave it. Each cell takes its value exactly as BucketCell::add does: the same
// operations in the same order, in single and double precision as there. std::min(min, f) is
// (f < min ? f : min), as minps(f, min); std::max(max, f) likewise as maxps(f, max); a value that
// is not counted goes in as NaN, which leaves both as they are.

static_assert(BUCKET_COLUMNS == 8 && sizeof(BucketCell) == 4 * sizeof(float) && offsetof(BucketCell, min) == 0 &&
              offsetof(BucketCell, count) == 3 * sizeof(float) && sizeof(Bucket::cells) == 32 * sizeof(float));

using Values = std::array<double, BUCKET_COLUMNS>;

// Without lanes: each cell in turn, on a copy of the bucket's cells.
struct PlainLanes {
    using Ready = Values;
    using Cells = std::array<BucketCell, BUCKET_COLUMNS>;
    static void ready(Ready& out, const Values& v, double nh3) {
        out = v;
        out[NH3_BUCKET] = nh3;
    }
    static void fresh(Cells& cells) { cells = Bucket{}.cells; }
    static void load(Cells& cells, const Bucket& b) { cells = b.cells; }
    static void store(const Cells& cells, Bucket& b) { b.cells = cells; }
    static void add(Cells& cells, const Ready& v) {
        for (std::size_t c = 0; c < BUCKET_COLUMNS; ++c) cells[c].add(v[c]);
    }
};

#if defined(__x86_64__)
// SSE2, which every x86-64 has: the columns by four.
struct Sse2Lanes {
    struct Ready {
        __m128d v[4];        // values by pairs of columns
        __m128d one[4];      // 1 where a cell counts the value (a finite one), else 0, by pairs
        __m128i counted[2];  // -1 in the lanes of the values counted, by four
        __m128 f[2];         // the counted values in single precision, NaN for the others
    };
    struct Cells {
        __m128 min[2], max[2], mean[2];
        __m128i count[2];
        // The counts as doubles too, while no count can wrap (then each is made from the count).
        bool in_doubles;
        __m128d counts[4];
    };
    static void ready(Ready& out, const Values& values, double nh3) {
        const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffff));
        const __m128d inf = _mm_set1_pd(std::numeric_limits<double>::infinity());
        const __m128 nan = _mm_set1_ps(std::numeric_limits<float>::quiet_NaN());
        for (std::size_t g = 0; g < 2; ++g) {
            const __m128d v01 = _mm_set_pd(values[4 * g + 1], values[4 * g]);
            const __m128d v23 = _mm_set_pd(g == 0 ? values[3] : nh3, values[4 * g + 2]);
            out.v[2 * g] = v01;
            out.v[2 * g + 1] = v23;
            // Finite: |v| below infinity (a NaN compares false).
            const __m128d finite01 = _mm_cmplt_pd(_mm_and_pd(v01, magnitude), inf);
            const __m128d finite23 = _mm_cmplt_pd(_mm_and_pd(v23, magnitude), inf);
            out.one[2 * g] = _mm_and_pd(finite01, _mm_set1_pd(1));
            out.one[2 * g + 1] = _mm_and_pd(finite23, _mm_set1_pd(1));
            const __m128 finite =
                _mm_shuffle_ps(_mm_castpd_ps(finite01), _mm_castpd_ps(finite23), _MM_SHUFFLE(2, 0, 2, 0));
            out.counted[g] = _mm_castps_si128(finite);
            const __m128 f = _mm_movelh_ps(_mm_cvtpd_ps(v01), _mm_cvtpd_ps(v23));
            out.f[g] = _mm_or_ps(_mm_and_ps(finite, f), _mm_andnot_ps(finite, nan));
        }
    }
    // The cells of a new bucket (as BucketCell starts), without reading them.
    static void fresh(Cells& c) {
        for (std::size_t g = 0; g < 2; ++g) {
            c.min[g] = _mm_set1_ps(std::numeric_limits<float>::infinity());
            c.max[g] = _mm_set1_ps(-std::numeric_limits<float>::infinity());
            c.mean[g] = _mm_setzero_ps();
            c.count[g] = _mm_setzero_si128();
        }
        c.in_doubles = true;
        for (__m128d& n : c.counts) n = _mm_setzero_pd();
    }
    static void load(Cells& c, const Bucket& b) {
        for (std::size_t g = 0; g < 2; ++g) {
            const float* at = &b.cells[4 * g].min;
            __m128 min = _mm_loadu_ps(at), max = _mm_loadu_ps(at + 4), mean = _mm_loadu_ps(at + 8),
                   count = _mm_loadu_ps(at + 12);
            _MM_TRANSPOSE4_PS(min, max, mean, count);
            c.min[g] = min;
            c.max[g] = max;
            c.mean[g] = mean;
            c.count[g] = _mm_castps_si128(count);
        }
        // Below 2^31, no count reaches 2^32 in the readings of one take (at most MOST_AT_ONCE).
        c.in_doubles = _mm_movemask_ps(_mm_castsi128_ps(_mm_or_si128(c.count[0], c.count[1]))) == 0;
        for (std::size_t g = 0; g < 2 && c.in_doubles; ++g) {
            c.counts[2 * g] = as_double(c.count[g]);
            c.counts[2 * g + 1] = as_double(_mm_shuffle_epi32(c.count[g], 0xee));
        }
    }
    static void store(const Cells& c, Bucket& b) {
        for (std::size_t g = 0; g < 2; ++g) {
            __m128 min = c.min[g], max = c.max[g], mean = c.mean[g], count = _mm_castsi128_ps(c.count[g]);
            _MM_TRANSPOSE4_PS(min, max, mean, count);
            float* at = &b.cells[4 * g].min;
            _mm_storeu_ps(at, min);
            _mm_storeu_ps(at + 4, max);
            _mm_storeu_ps(at + 8, mean);
            _mm_storeu_ps(at + 12, count);
        }
    }
    // Counts as doubles, exactly for any 32-bit count (the conversion takes signed integers).
    static __m128d as_double(__m128i n) {
        return _mm_add_pd(_mm_cvtepi32_pd(_mm_xor_si128(n, _mm_set1_epi32(INT32_MIN))), _mm_set1_pd(2147483648.0));
    }
    static void add(Cells& c, const Ready& v) {
        for (std::size_t g = 0; g < 2; ++g) {
            c.min[g] = _mm_min_ps(v.f[g], c.min[g]);
            c.max[g] = _mm_max_ps(v.f[g], c.max[g]);
            // ++count where counted (-1 there), wrapping as the cell's own count does.
            const __m128i n = _mm_sub_epi32(c.count[g], v.counted[g]);
            c.count[g] = n;
            __m128d n01, n23;
            if (c.in_doubles) {
                n01 = c.counts[2 * g] = _mm_add_pd(c.counts[2 * g], v.one[2 * g]);
                n23 = c.counts[2 * g + 1] = _mm_add_pd(c.counts[2 * g + 1], v.one[2 * g + 1]);
            } else {
                n01 = as_double(n);
                n23 = as_double(_mm_shuffle_epi32(n, 0xee));
            }
            const __m128 mean = c.mean[g];
            const __m128d m01 = _mm_cvtps_pd(mean), m23 = _mm_cvtps_pd(_mm_movehl_ps(mean, mean));
            const __m128d moved01 = _mm_add_pd(m01, _mm_div_pd(_mm_sub_pd(v.v[2 * g], m01), n01));
            const __m128d moved23 = _mm_add_pd(m23, _mm_div_pd(_mm_sub_pd(v.v[2 * g + 1], m23), n23));
            const __m128 moved = _mm_movelh_ps(_mm_cvtpd_ps(moved01), _mm_cvtpd_ps(moved23));
            const __m128 taken = _mm_castsi128_ps(v.counted[g]);
            c.mean[g] = _mm_or_ps(_mm_and_ps(taken, moved), _mm_andnot_ps(taken, mean));
        }
    }
};

// AVX2: the eight columns at once, in the order 0 2 4 6 | 1 3 5 7, which the loads and stores
// make with shuffles that stay within 128-bit halves.
struct Avx2Lanes {
    struct Ready {
        __m256d low, high;          // the values of columns 0 2 4 6 and 1 3 5 7
        __m256d one_low, one_high;  // 1 where a cell counts the value (a finite one), else 0
        __m256i counted;            // -1 in the lanes of the values counted, 0 2 4 6 | 1 3 5 7
        __m256 f;                   // the counted values in single precision, NaN for the others
    };
    struct Cells {
        __m256 min, max, mean;
        __m256i count;
        // The counts as doubles too, while no count can wrap (then each is made from the count).
        bool in_doubles;
        __m256d count_low, count_high;
    };
    [[gnu::target("avx2")]] static void ready(Ready& out, const Values& v, double nh3) {
        out.low = _mm256_set_pd(v[6], v[4], v[2], v[0]);
        out.high = _mm256_set_pd(nh3, v[5], v[3], v[1]);
        const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffff));
        const __m256d inf = _mm256_set1_pd(std::numeric_limits<double>::infinity());
        const __m256d finite_low = _mm256_cmp_pd(_mm256_and_pd(out.low, magnitude), inf, _CMP_LT_OQ);
        const __m256d finite_high = _mm256_cmp_pd(_mm256_and_pd(out.high, magnitude), inf, _CMP_LT_OQ);
        // 64-bit masks to 32-bit ones: lanes 0 2 1 3 | 4 6 5 7, then the middle quarters swapped.
        const __m256 finite = _mm256_castpd_ps(_mm256_permute4x64_pd(
            _mm256_castps_pd(_mm256_shuffle_ps(_mm256_castpd_ps(finite_low), _mm256_castpd_ps(finite_high),
                                               _MM_SHUFFLE(2, 0, 2, 0))),
            _MM_SHUFFLE(3, 1, 2, 0)));
        out.counted = _mm256_castps_si256(finite);
        out.one_low = _mm256_and_pd(finite_low, _mm256_set1_pd(1));
        out.one_high = _mm256_and_pd(finite_high, _mm256_set1_pd(1));
        out.f = _mm256_blendv_ps(_mm256_set1_ps(std::numeric_limits<float>::quiet_NaN()),
                                 _mm256_set_m128(_mm256_cvtpd_ps(out.high), _mm256_cvtpd_ps(out.low)), finite);
    }
    // The cells of a new bucket (as BucketCell starts), without reading them.
    [[gnu::target("avx2")]] static void fresh(Cells& c) {
        c.min = _mm256_set1_ps(std::numeric_limits<float>::infinity());
        c.max = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
        c.mean = _mm256_setzero_ps();
        c.count = _mm256_setzero_si256();
        c.in_doubles = true;
        c.count_low = c.count_high = _mm256_setzero_pd();
    }
    // Four registers of two cells each: 64-bit halves of cells paired (min-max, mean-count),
    // then each kind gathered.
    [[gnu::target("avx2")]] static void load(Cells& c, const Bucket& b) {
        const float* at = &b.cells[0].min;
        const __m256d r0 = _mm256_castps_pd(_mm256_loadu_ps(at)), r1 = _mm256_castps_pd(_mm256_loadu_ps(at + 8)),
                      r2 = _mm256_castps_pd(_mm256_loadu_ps(at + 16)), r3 = _mm256_castps_pd(_mm256_loadu_ps(at + 24));
        const __m256 mm01 = _mm256_castpd_ps(_mm256_unpacklo_pd(r0, r1));  // min max of 0 2 | 1 3
        const __m256 mm23 = _mm256_castpd_ps(_mm256_unpacklo_pd(r2, r3));  // of 4 6 | 5 7
        const __m256 mc01 = _mm256_castpd_ps(_mm256_unpackhi_pd(r0, r1));  // mean count
        const __m256 mc23 = _mm256_castpd_ps(_mm256_unpackhi_pd(r2, r3));
        c.min = _mm256_shuffle_ps(mm01, mm23, _MM_SHUFFLE(2, 0, 2, 0));
        c.max = _mm256_shuffle_ps(mm01, mm23, _MM_SHUFFLE(3, 1, 3, 1));
        c.mean = _mm256_shuffle_ps(mc01, mc23, _MM_SHUFFLE(2, 0, 2, 0));
        c.count = _mm256_castps_si256(_mm256_shuffle_ps(mc01, mc23, _MM_SHUFFLE(3, 1, 3, 1)));
        // Below 2^31, no count reaches 2^32 in the readings of one take (at most MOST_AT_ONCE).
        c.in_doubles = _mm256_movemask_ps(_mm256_castsi256_ps(c.count)) == 0;
        if (c.in_doubles) {
            c.count_low = as_double(_mm256_castsi256_si128(c.count));
            c.count_high = as_double(_mm256_extracti128_si256(c.count, 1));
        }
    }
    [[gnu::target("avx2")]] static void store(const Cells& c, Bucket& b) {
        const __m256 count = _mm256_castsi256_ps(c.count);
        const __m256d mm01 = _mm256_castps_pd(_mm256_unpacklo_ps(c.min, c.max));
        const __m256d mm23 = _mm256_castps_pd(_mm256_unpackhi_ps(c.min, c.max));
        const __m256d mc01 = _mm256_castps_pd(_mm256_unpacklo_ps(c.mean, count));
        const __m256d mc23 = _mm256_castps_pd(_mm256_unpackhi_ps(c.mean, count));
        float* at = &b.cells[0].min;
        _mm256_storeu_ps(at, _mm256_castpd_ps(_mm256_unpacklo_pd(mm01, mc01)));
        _mm256_storeu_ps(at + 8, _mm256_castpd_ps(_mm256_unpackhi_pd(mm01, mc01)));
        _mm256_storeu_ps(at + 16, _mm256_castpd_ps(_mm256_unpacklo_pd(mm23, mc23)));
        _mm256_storeu_ps(at + 24, _mm256_castpd_ps(_mm256_unpackhi_pd(mm23, mc23)));
    }
    [[gnu::target("avx2")]] static __m256d as_double(__m128i n) {
        return _mm256_add_pd(_mm256_cvtepi32_pd(_mm_xor_si128(n, _mm_set1_epi32(INT32_MIN))),
                             _mm256_set1_pd(2147483648.0));
    }
    [[gnu::target("avx2")]] static void add(Cells& c, const Ready& v) {
        c.min = _mm256_min_ps(v.f, c.min);
        c.max = _mm256_max_ps(v.f, c.max);
        // ++count where counted (-1 there), wrapping as the cell's own count does.
        const __m256i n = _mm256_sub_epi32(c.count, v.counted);
        c.count = n;
        __m256d n_low, n_high;
        if (c.in_doubles) {
            n_low = c.count_low = _mm256_add_pd(c.count_low, v.one_low);
            n_high = c.count_high = _mm256_add_pd(c.count_high, v.one_high);
        } else {
            n_low = as_double(_mm256_castsi256_si128(n));
            n_high = as_double(_mm256_extracti128_si256(n, 1));
        }
        const __m256 mean = c.mean;
        const __m256d m_low = _mm256_cvtps_pd(_mm256_castps256_ps128(mean));
        const __m256d m_high = _mm256_cvtps_pd(_mm256_extractf128_ps(mean, 1));
        const __m256d moved_low = _mm256_add_pd(m_low, _mm256_div_pd(_mm256_sub_pd(v.low, m_low), n_low));
        const __m256d moved_high = _mm256_add_pd(m_high, _mm256_div_pd(_mm256_sub_pd(v.high, m_high), n_high));
        c.mean = _mm256_blendv_ps(mean, _mm256_set_m128(_mm256_cvtpd_ps(moved_high), _mm256_cvtpd_ps(moved_low)),
                                  _mm256_castsi256_ps(v.counted));
    }
};
#endif

// ---- The bucket a reading goes in ------------------------------------------------------------------

struct Placed {
    Bucket* bucket = nullptr;  // none: behind the span the step keeps
    bool made = false;         // made now, its cells as a new bucket's
};

// The bucket of a step starting at `start` a reading goes in, made when missing; what falls out of
// the span the step keeps is let go first.
[[gnu::noinline]] Placed place(BucketSeries& series, const BucketStepInfo& step, std::int64_t start) {
    if (start < series.dropped_before) return {};  // behind the span this step keeps
    auto& q = series.buckets;
    Placed out;
    if (q.empty() || q.back().start < start) {
        out = {&q.emplace_back(), true};
    } else {
        // Rows arrive mostly in PC-time order: an earlier bucket is rare.
        auto it =
            std::lower_bound(q.begin(), q.end(), start, [](const Bucket& b, std::int64_t s) { return b.start < s; });
        out.made = it == q.end() || it->start != start;
        out.bucket = &*(out.made ? q.insert(it, Bucket{}) : it);
    }
    out.bucket->start = start;
    const std::int64_t keep_from = q.back().start - step.keep * US_PER_SECOND;
    while (!q.empty() && q.front().start < keep_from) {
        q.pop_front();
        series.dropped_before = keep_from;
    }
    // The next bucket made lets go of the front one, then reads the start of the one after it:
    // long untouched, it is fetched meanwhile.
    if (q.size() > 1) __builtin_prefetch(&*std::next(q.begin()));
    if (start < keep_from) return {};  // let go at once; else still held (only fronts were let go)
    return out;
}

// Inlined where the step is known, so that its width divides as a constant.
Placed bucket_for(BucketSeries& series, const BucketStepInfo& step, std::int64_t pc) {
    const std::int64_t width = step.seconds * US_PER_SECOND;
    // Most readings fall in the latest bucket: it is found without a division, and it stays the
    // latest, so nothing falls out of the kept span.
    if (!series.buckets.empty()) {
        Bucket& last = series.buckets.back();
        if (pc >= last.start && pc - last.start < width) return {&last, false};
    }
    return place(series, step, floor_to(pc, width));
}

using Steps = std::array<BucketSeries, BUCKET_STEPS.size()>;

double nh3_of(const ammonia::Calibration* curve, const Values& v) {
    // The columns NH3 is made from, found once and for all.
    static constexpr std::size_t R2 = *bucket_column("r2_ohm"), T = *bucket_column("t_c"),
                                 RH = *bucket_column("rh_pct");
    return curve != nullptr ? ammonia::nh3_ppm(*curve, v[R2], v[T], v[RH]) : std::numeric_limits<double>::quiet_NaN();
}

// The most readings one take holds the cells in the lanes for: the counts then gain less than 2^31.
constexpr std::size_t MOST_AT_ONCE = std::size_t{1} << 30;

// Readings in their order into every step's bucket. Each step's open bucket (the one the last
// reading went in) holds its cells in the lanes; they go back to it before any other bucket of
// that step is looked for or made (which may move the step's buckets), and at the end, even when
// making a bucket fails.
template <typename Lanes>
void take_readings(Steps& steps, std::span<const BucketReading> readings, const ammonia::Calibration* curve) {
    struct Open {
        Bucket* bucket = nullptr;
        typename Lanes::Cells cells;
    };
    struct OpenSteps {
        std::array<Open, BUCKET_STEPS.size()> open;
        ~OpenSteps() {
            for (Open& o : open) {
                if (o.bucket != nullptr) Lanes::store(o.cells, *o.bucket);
            }
        }
    } all;
    typename Lanes::Ready v;
    for (const BucketReading& r : readings) {
        Lanes::ready(v, r.values, nh3_of(curve, r.values));
#pragma GCC unroll 4  // each step's width and span made constants
        for (std::size_t s = 0; s < BUCKET_STEPS.size(); ++s) {
            Open& o = all.open[s];
            if (o.bucket == nullptr || r.pc < o.bucket->start ||
                r.pc - o.bucket->start >= BUCKET_STEPS[s].seconds * US_PER_SECOND) {
                if (o.bucket != nullptr) Lanes::store(o.cells, *o.bucket);
                const Placed p = bucket_for(steps[s], BUCKET_STEPS[s], r.pc);
                o.bucket = p.bucket;
                if (o.bucket == nullptr) continue;
                if (p.made) {
                    Lanes::fresh(o.cells);
                } else {
                    Lanes::load(o.cells, *o.bucket);
                }
            }
            ++o.bucket->readings;
            Lanes::add(o.cells, v);
        }
    }
}

template <typename Lanes>
void take_in_parts(Steps& steps, std::span<const BucketReading> readings, const ammonia::Calibration* curve) {
    for (std::size_t at = 0; at < readings.size(); at += MOST_AT_ONCE)
        take_readings<Lanes>(steps, readings.subspan(at, std::min(MOST_AT_ONCE, readings.size() - at)), curve);
}

using Take = void (*)(Steps&, std::span<const BucketReading>, const ammonia::Calibration*);

// Each way is a function of its own, made whole (everything it calls inlined) with its lanes'
// instructions, so that the AVX2 one runs only where the processor has them.
#if defined(__x86_64__)
[[gnu::flatten]] void take_baseline(Steps& steps, std::span<const BucketReading> readings,
                                    const ammonia::Calibration* curve) {
    take_in_parts<Sse2Lanes>(steps, readings, curve);
}

[[gnu::target("avx2"), gnu::flatten]] void take_avx2(Steps& steps, std::span<const BucketReading> readings,
                                                     const ammonia::Calibration* curve) {
    take_in_parts<Avx2Lanes>(steps, readings, curve);
}

bool has_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}
#else
void take_baseline(Steps& steps, std::span<const BucketReading> readings, const ammonia::Calibration* curve) {
    take_in_parts<PlainLanes>(steps, readings, curve);
}
constexpr Take take_avx2 = take_baseline;
bool has_avx2() { return false; }
#endif

std::atomic<Take>& take_way() {
    static std::atomic<Take> way{has_avx2() ? take_avx2 : take_baseline};
    return way;
}

}  // namespace

void BucketCell::add(double v) {
    if (!std::isfinite(v)) return;
    const auto f = static_cast<float>(v);
    min = std::min(min, f);
    max = std::max(max, f);
    ++count;
    // The mean moves by each value's share rather than summing, so a float holds it well.
    const double m = static_cast<double>(mean);
    // `count` is raised first, so the first value divides by 1 and becomes the mean. Next, a mean
    // of 2 from one value and a new 4 give 2 + (4 - 2) / 2 = 3.
    mean = static_cast<float>(m + (v - m) / static_cast<double>(count));
}

void BoardBuckets::add(std::int64_t pc, const std::array<double, BUCKET_COLUMNS>& values) {
    const BucketReading one{pc, values};
    add(std::span(&one, 1));
}

void BoardBuckets::add(std::span<const BucketReading> readings) {
    take_way().load(std::memory_order_relaxed)(steps, readings, curve ? &*curve : nullptr);
}

void use_cell_lanes(CellLanes lanes) {
    take_way().store(lanes == CellLanes::Widest && has_avx2() ? take_avx2 : take_baseline);
}

bool wide_cell_lanes() { return has_avx2(); }

std::size_t BoardBuckets::bytes() const {
    std::size_t n = 0;
    for (const BucketSeries& s : steps) n += s.buckets.size() * sizeof(Bucket);
    return n;
}

// Takes the smallest front start over the steps that have buckets, which is a bucket's start and
// can lie a little before its first reading.
std::optional<std::int64_t> BoardBuckets::earliest() const {
    std::optional<std::int64_t> out;
    for (const BucketSeries& s : steps) {
        if (!s.buckets.empty()) out = out ? std::min(*out, s.buckets.front().start) : s.buckets.front().start;
    }
    return out;
}

// Curves are compared by their JSON form, so two count as equal when they would be written alike.
bool same_curve(const std::optional<ammonia::Calibration>& a, const ammonia::Calibration* b) {
    if (!a || b == nullptr) return !a && b == nullptr;
    return ammonia::calibration_json(*a) == ammonia::calibration_json(*b);
}

std::size_t step_for_span(const BoardBuckets& b, std::int64_t from, std::int64_t to, std::size_t budget) {
    for (std::size_t s = 0; s < BUCKET_STEPS.size(); ++s) {
        const std::int64_t width = BUCKET_STEPS[s].seconds * US_PER_SECOND;
        const std::int64_t span = to > from ? to - from : 0;
        // One is added for the bucket the span ends in: an hour in 10 s buckets counts 3600 / 10 +
        // 1 = 361, so a budget of 360 moves on to the 1 min step with 61. An empty or reversed
        // span counts as 1.
        const auto count = static_cast<std::uint64_t>(span / width) + 1;
        if (count <= budget && from >= b.steps[s].dropped_before) return s;
    }
    return BUCKET_STEPS.size() - 1;
}

// Chooses its step as step_for_span does but with no budget, since the buckets are only added up,
// not drawn.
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

// The pointers lead into the step's deque. Adding a reading can insert or drop buckets, so they
// must not be kept across a BoardBuckets::add.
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

// Uses the largest unit that divides the width exactly: 10800 gives "3 h", but 5400 gives "90
// min".
std::string width_label(std::int64_t seconds) {
    if (seconds % 86400 == 0) return std::to_string(seconds / 86400) + " j";
    if (seconds % 3600 == 0) return std::to_string(seconds / 3600) + " h";
    if (seconds % 60 == 0) return std::to_string(seconds / 60) + " min";
    return std::to_string(seconds) + " s";
}

}  // namespace nh3::access
