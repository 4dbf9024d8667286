#include "dashboard/bucket_text.hpp"

#include <algorithm>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "access/csv_text.hpp"
#include "dashboard/answer_text.hpp"
#include "dashboard/charts.hpp"

namespace nh3::dashboard {

using nh3::access::Bucket;
using nh3::access::BucketCell;
using nh3::access::DrawnBuckets;

namespace {

// What one array of the frame holds per bucket.
enum class Part { Time, Min, Max, Mean, Range };

struct ArrayOf {
    Part part;
    std::size_t column = 0;
};

std::optional<ArrayOf> array_of(std::string_view mark) {
    if (mark == X_MARK) return ArrayOf{Part::Time};
    if (mark.substr(0, RANGE_MARK.size()) == RANGE_MARK) {
        std::optional<std::size_t> column = nh3::access::bucket_column(mark.substr(RANGE_MARK.size()));
        if (!column) return std::nullopt;
        return ArrayOf{Part::Range, *column};
    }
    if (mark.substr(0, BUCKET_MARK.size()) != BUCKET_MARK) return std::nullopt;
    mark.remove_prefix(BUCKET_MARK.size());
    const std::size_t colon = mark.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::optional<std::size_t> column = nh3::access::bucket_column(mark.substr(0, colon));
    const std::string_view part = mark.substr(colon + 1);
    if (!column) return std::nullopt;
    if (part == BUCKET_MIN) return ArrayOf{Part::Min, *column};
    if (part == BUCKET_MAX) return ArrayOf{Part::Max, *column};
    if (part == BUCKET_MEAN) return ArrayOf{Part::Mean, *column};
    return std::nullopt;
}

// A cell's value as the charts draw it: a bucket without values of the column is a gap.
void put_cell(std::string& out, const BucketCell& cell, float value) {
    if (cell.count == 0) {
        out += "null";
        return;
    }
    put_number(out, static_cast<double>(value));
}

void put_entry(std::string& out, const Bucket& b, ArrayOf a) {
    const BucketCell& cell = b.cells[a.column];
    switch (a.part) {
        case Part::Time:
            // A PC time as the chart library reads dates: digits, dashes, colons and a space.
            out += '"';
            nh3::access::append_pc_time_text(out, b.start);
            out += '"';
            return;
        case Part::Min: return put_cell(out, cell, cell.min);
        case Part::Max: return put_cell(out, cell, cell.max);
        case Part::Mean: return put_cell(out, cell, cell.mean);
        case Part::Range:
            out += '[';
            put_cell(out, cell, cell.min);
            out += ',';
            put_cell(out, cell, cell.max);
            out += ']';
            return;
    }
}

std::string_view break_entry(ArrayOf a) { return a.part == Part::Range ? "[null,null]," : "null,"; }

// What the texts of a bucket are made from: its start and its cells.
bool same_bucket(const Bucket& a, const Bucket& b) {
    return a.start == b.start && std::memcmp(a.cells.data(), b.cells.data(), sizeof a.cells) == 0;
}

// The array of the drawing; the entries of its first `run` buckets are those of `kept` from
// bucket `from` on.
BucketArrayText array_text(const DrawnBuckets& d, const std::vector<bool>& breaks, ArrayOf a,
                           const BucketArrayText* kept, std::size_t from, std::size_t run) {
    BucketArrayText out;
    const std::size_t n = d.buckets.size();
    out.at.reserve(n);
    out.end.reserve(n);
    std::size_t first_written = 0;
    if (kept != nullptr && run > 0) {
        const std::uint32_t base = kept->at[from];
        out.text.reserve(kept->end[from + run - 1] - base + (n - run) * 24);
        out.text.append(kept->text, base, kept->end[from + run - 1] - base);
        for (std::size_t i = 0; i < run; ++i) {
            out.at.push_back(kept->at[from + i] - base);
            out.end.push_back(kept->end[from + i] - base);
        }
        first_written = run;
    } else {
        out.text.reserve(n * 24);
    }
    for (std::size_t i = first_written; i < n; ++i) {
        if (breaks[i]) out.text += break_entry(a);
        out.at.push_back(static_cast<std::uint32_t>(out.text.size()));
        put_entry(out.text, d.buckets[i], a);
        out.text += ',';
        out.end.push_back(static_cast<std::uint32_t>(out.text.size()));
    }
    return out;
}

void put_array(std::string& out, const BucketArrayText& a) {
    out += '[';
    if (!a.text.empty()) out.append(a.text, 0, a.text.size() - 1);  // without the last comma
    out += ']';
}

}  // namespace

std::string bucket_charts_text(const DrawnBuckets& d, bool nh3_chart, long long smooth, BucketTexts& kept) {
    const bool drawn = !d.buckets.empty();
    std::string frame_of = std::to_string(d.width) + (drawn ? " drawn" : " none") + (nh3_chart ? " nh3" : "") +
                           (smooth > 1 ? " smoothed" : "");
    if (kept.frame_of != frame_of) {
        kept.frame = answer_dump(bucket_charts_frame(drawn, d.width, nh3_chart, smooth));
        kept.frame_of = std::move(frame_of);
    }

    // A bucket missing between two drawn ones is a pause in the readings: the lines and bands break.
    const std::int64_t width = d.width * 1'000'000;
    std::vector<bool> breaks(d.buckets.size(), false);
    for (std::size_t i = 1; i < d.buckets.size(); ++i) breaks[i] = d.buckets[i].start - d.buckets[i - 1].start > width;

    // The kept buckets from the first one drawn now on, as long as they are the same.
    std::size_t from = 0, run = 0;
    if (kept.width == d.width && drawn) {
        auto it = std::lower_bound(kept.buckets.begin(), kept.buckets.end(), d.buckets.front().start,
                                   [](const Bucket& b, std::int64_t start) { return b.start < start; });
        from = static_cast<std::size_t>(it - kept.buckets.begin());
        while (from + run < kept.buckets.size() && run < d.buckets.size() &&
               same_bucket(kept.buckets[from + run], d.buckets[run])) {
            ++run;
        }
    }

    std::map<std::string, BucketArrayText, std::less<>> arrays;
    std::string out = fill_marks(
        kept.frame,
        [&](std::string& o, std::string_view mark) {
            std::optional<ArrayOf> a = array_of(mark);
            if (!a) return false;
            auto it = arrays.find(mark);
            if (it == arrays.end()) {
                auto old = kept.arrays.find(mark);
                const BucketArrayText* from_kept = old == kept.arrays.end() ? nullptr : &old->second;
                it = arrays.emplace(std::string(mark), array_text(d, breaks, *a, from_kept, from, run)).first;
            }
            put_array(o, it->second);
            return true;
        },
        d.buckets.size() * 700);
    kept.width = d.width;
    kept.buckets = d.buckets;
    kept.arrays = std::move(arrays);
    return out;
}

std::string bucket_charts_text(const DrawnBuckets& d, bool nh3_chart, long long smooth) {
    BucketTexts none;
    return bucket_charts_text(d, nh3_chart, smooth, none);
}

namespace {

// The kept texts of one board.
struct Kept {
    std::string board;
    std::mutex lock;
    BucketTexts texts;
};

// Each board's texts take about a kilobyte per drawn bucket: a few boards' are kept.
constexpr std::size_t KEPT_BOARDS = 8;

std::mutex& kept_lock() {
    static std::mutex m;
    return m;
}

// The boards last drawn first.
std::list<std::shared_ptr<Kept>>& kept_boards() {
    static std::list<std::shared_ptr<Kept>> boards;
    return boards;
}

std::shared_ptr<Kept> kept_of(std::string_view board) {
    std::lock_guard lock(kept_lock());
    auto& boards = kept_boards();
    auto it = std::find_if(boards.begin(), boards.end(), [&](const auto& k) { return k->board == board; });
    if (it != boards.end()) {
        boards.splice(boards.begin(), boards, it);
        return boards.front();
    }
    auto k = std::make_shared<Kept>();
    k->board = std::string(board);
    boards.push_front(k);
    if (boards.size() > KEPT_BOARDS) boards.pop_back();
    return k;
}

}  // namespace

std::string board_bucket_charts_text(std::string_view board, const DrawnBuckets& d, bool nh3_chart, long long smooth) {
    std::shared_ptr<Kept> k = kept_of(board);
    std::lock_guard lock(k->lock);
    return bucket_charts_text(d, nh3_chart, smooth, k->texts);
}

void forget_bucket_texts() {
    std::lock_guard lock(kept_lock());
    kept_boards().clear();
}

}  // namespace nh3::dashboard
