#pragma once
// The charts of a window drawn from buckets as JSON text: the frame of bucket_charts_frame with
// each array written straight out. Between two ticks a long window's buckets hardly change (the
// latest one fills, one falls out at the start now and then), so the texts of a drawing are kept
// for the next one, which writes only the entries of buckets that are not the same. The frame
// (all but the arrays and the x-axis title that says the bucket width) is the same for every board
// and window with or without the NH3 chart: those are made once.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/buckets.hpp"

namespace nh3::dashboard {

// One array of a drawing as text: each entry followed by a comma, with the null entry of a break
// before the bucket where the line breaks; `at[i]` and `end[i]` bound bucket i's own entry (its
// comma included, the break before it left out).
struct BucketArrayText {
    std::string text;
    std::vector<std::uint32_t> at, end;
};

// The arrays a drawing may have: the times, then per bucket column its minimums, maximums, means
// and [minimum, maximum] pairs.
inline constexpr std::size_t BUCKET_ARRAYS = 1 + 4 * nh3::access::BUCKET_COLUMNS;

// What a drawing leaves for the next one.
struct BucketTexts {
    std::int64_t width = 0;
    std::vector<nh3::access::Bucket> buckets;                          // the drawing the arrays are of
    std::array<std::optional<BucketArrayText>, BUCKET_ARRAYS> arrays;  // those the frame asked for
    std::size_t bytes() const;
};

// The chart areas for the drawn buckets, as board_charts would lay them out: the array entries of
// buckets equal to those of `kept` (a run of them from the first drawn bucket on) are taken from
// its texts, the others written; `kept` then holds this drawing's.
std::string bucket_charts_text(const nh3::access::DrawnBuckets& d, bool nh3_chart, long long smooth, BucketTexts& kept);
// The same with nothing kept.
std::string bucket_charts_text(const nh3::access::DrawnBuckets& d, bool nh3_chart, long long smooth);

// The same for a board's tab, with the texts of the last drawings of the few boards last drawn
// kept between calls (calls for one board wait for each other).
std::string board_bucket_charts_text(std::string_view board, const nh3::access::DrawnBuckets& d, bool nh3_chart,
                                     long long smooth);

// Room these leave at the end of a text they append to, for the answer's last few characters: an
// answer of hundreds of kilobytes is then never copied whole to grow.
inline constexpr std::size_t ANSWER_END_ROOM = 64;
// board_bucket_charts_text appended to `out`.
void append_board_bucket_charts_text(std::string& out, std::string_view board, const nh3::access::DrawnBuckets& d,
                                     bool nh3_chart, long long smooth);
// Lets go of every board's kept texts (benches measure the answer that finds none); the frames,
// which are no board's, stay.
void forget_bucket_texts();
// Lets go of the kept frames too.
void forget_bucket_frames();
// Makes the frames now (the station does at its start), so that no tick pays for them.
void make_bucket_frames();

}  // namespace nh3::dashboard
