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
    std::string_view column_name;
};

std::optional<ArrayOf> array_of(std::string_view mark) {
    if (mark == X_MARK) return ArrayOf{Part::Time, 0, {}};
    if (mark.substr(0, RANGE_MARK.size()) == RANGE_MARK) {
        const std::string_view name = mark.substr(RANGE_MARK.size());
        std::optional<std::size_t> column = nh3::access::bucket_column(name);
        if (!column) return std::nullopt;
        return ArrayOf{Part::Range, *column, name};
    }
    if (mark.substr(0, BUCKET_MARK.size()) != BUCKET_MARK) return std::nullopt;
    mark.remove_prefix(BUCKET_MARK.size());
    const std::size_t colon = mark.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view name = mark.substr(0, colon), part = mark.substr(colon + 1);
    std::optional<std::size_t> column = nh3::access::bucket_column(name);
    if (!column) return std::nullopt;
    if (part == BUCKET_MIN) return ArrayOf{Part::Min, *column, name};
    if (part == BUCKET_MAX) return ArrayOf{Part::Max, *column, name};
    if (part == BUCKET_MEAN) return ArrayOf{Part::Mean, *column, name};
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

// What the texts of a bucket are made from: its start and its cells.
bool same_bucket(const Bucket& a, const Bucket& b) {
    return a.start == b.start && std::memcmp(a.cells.data(), b.cells.data(), sizeof a.cells) == 0;
}

std::string_view entry_of(const BucketArrayText& a, std::size_t i) {
    return std::string_view(a.text).substr(a.at[i], a.end[i] - 1 - a.at[i]);
}

// The arrays of one drawing, each made once when the frame first asks for it.
struct Drawing {
    const DrawnBuckets& d;
    const BucketTexts& kept;
    std::vector<bool> breaks;  // before bucket i the lines and bands break
    // Buckets [head, head + run) of the drawing are those of `kept` from `from` on.
    std::size_t head = 0, run = 0, from = 0;
    std::map<std::string, BucketArrayText, std::less<>> arrays;

    const BucketArrayText& get(std::string_view mark, const ArrayOf& a) {
        auto it = arrays.find(mark);
        if (it != arrays.end()) return it->second;
        BucketArrayText made;
        if (a.part == Part::Range) {
            // [minimum, maximum] of each bucket, from the texts of those arrays.
            const std::string name(a.column_name);
            const BucketArrayText& mins = get(std::string(BUCKET_MARK) + name + ":" + std::string(BUCKET_MIN),
                                              {Part::Min, a.column, a.column_name});
            const BucketArrayText& maxs = get(std::string(BUCKET_MARK) + name + ":" + std::string(BUCKET_MAX),
                                              {Part::Max, a.column, a.column_name});
            made = make(mark, "[null,null],", [&](std::string& out, std::size_t i) {
                out += '[';
                out += entry_of(mins, i);
                out += ',';
                out += entry_of(maxs, i);
                out += ']';
            });
        } else {
            made = make(mark, "null,", [&](std::string& out, std::size_t i) {
                const Bucket& b = d.buckets[i];
                const BucketCell& cell = b.cells[a.column];
                switch (a.part) {
                    case Part::Time:
                        // A PC time as the chart library reads dates: digits, dashes, colons, a space.
                        out += '"';
                        nh3::access::append_pc_time_text(out, b.start);
                        out += '"';
                        return;
                    case Part::Min: return put_cell(out, cell, cell.min);
                    case Part::Max: return put_cell(out, cell, cell.max);
                    case Part::Mean: return put_cell(out, cell, cell.mean);
                    case Part::Range: return;
                }
            });
        }
        return arrays.emplace(std::string(mark), std::move(made)).first->second;
    }

    // The array's entries: those of the kept drawing's same array for the run, then the others.
    template <typename Put>
    BucketArrayText make(std::string_view mark, std::string_view break_entry, Put put) const {
        BucketArrayText out;
        const std::size_t n = d.buckets.size();
        out.at.reserve(n);
        out.end.reserve(n);
        auto old = kept.arrays.find(mark);
        const BucketArrayText* k = old == kept.arrays.end() || run == 0 ? nullptr : &old->second;
        out.text.reserve(n * 24);
        auto write = [&](std::size_t i) {
            if (breaks[i]) out.text += break_entry;
            out.at.push_back(static_cast<std::uint32_t>(out.text.size()));
            put(out.text, i);
            out.text += ',';
            out.end.push_back(static_cast<std::uint32_t>(out.text.size()));
        };
        std::size_t i = 0;
        if (k != nullptr) {
            for (; i < head; ++i) write(i);
            // The run's entries with the breaks between them; the break before its first one
            // depends on the bucket before it now.
            if (breaks[head]) out.text += break_entry;
            const auto shift = static_cast<std::int64_t>(out.text.size()) - static_cast<std::int64_t>(k->at[from]);
            out.text.append(k->text, k->at[from], k->end[from + run - 1] - k->at[from]);
            for (std::size_t j = 0; j < run; ++j) {
                out.at.push_back(static_cast<std::uint32_t>(k->at[from + j] + shift));
                out.end.push_back(static_cast<std::uint32_t>(k->end[from + j] + shift));
            }
            i = head + run;
        }
        for (; i < n; ++i) write(i);
        return out;
    }
};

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

    Drawing drawing{d, kept, std::vector<bool>(d.buckets.size(), false), 0, 0, 0, {}};
    // A bucket missing between two drawn ones is a pause in the readings: the lines and bands break.
    const std::int64_t width = d.width * 1'000'000;
    for (std::size_t i = 1; i < d.buckets.size(); ++i) {
        drawing.breaks[i] = d.buckets[i].start - d.buckets[i - 1].start > width;
    }
    // The kept buckets from the first or second one drawn now on, as long as they are the same
    // (the first of runs merged loses part of its buckets as the window's start moves on).
    if (kept.width == d.width) {
        for (std::size_t head = 0; head < std::min<std::size_t>(2, d.buckets.size()) && drawing.run == 0; ++head) {
            auto it = std::lower_bound(kept.buckets.begin(), kept.buckets.end(), d.buckets[head].start,
                                       [](const Bucket& b, std::int64_t start) { return b.start < start; });
            const auto from = static_cast<std::size_t>(it - kept.buckets.begin());
            std::size_t run = 0;
            while (from + run < kept.buckets.size() && head + run < d.buckets.size() &&
                   same_bucket(kept.buckets[from + run], d.buckets[head + run])) {
                ++run;
            }
            drawing.head = head;
            drawing.from = from;
            drawing.run = run;
        }
    }
    std::string out = fill_marks(
        kept.frame,
        [&](std::string& o, std::string_view mark) {
            std::optional<ArrayOf> a = array_of(mark);
            if (!a) return false;
            put_array(o, drawing.get(mark, *a));
            return true;
        },
        d.buckets.size() * 700);
    kept.width = d.width;
    kept.buckets = d.buckets;
    kept.arrays = std::move(drawing.arrays);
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

// A board's texts take about a kilobyte per drawn bucket (up to 1,000 drawn): those of the boards
// last drawn are kept, few enough to bound the memory, enough for the pages open at once.
constexpr std::size_t KEPT_BOARDS = 4;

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
