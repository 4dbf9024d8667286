#include "dashboard/bucket_text.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include "access/csv_text.hpp"
#include "dashboard/answer_text.hpp"
#include "dashboard/charts.hpp"
#include "dashboard/float_text.hpp"

namespace nh3::dashboard {

using nh3::access::Bucket;
using nh3::access::BUCKET_COLUMNS;
using nh3::access::BucketCell;
using nh3::access::DrawnBuckets;

namespace {

// What one array of the frame holds per bucket.
enum class Part { Time, Min, Max, Mean, Range };

struct ArrayOf {
    Part part;
    std::size_t column = 0;
    // Its place in BucketTexts::arrays.
    std::size_t slot() const {
        return part == Part::Time ? 0 : 1 + (static_cast<std::size_t>(part) - 1) * BUCKET_COLUMNS + column;
    }
};

std::optional<ArrayOf> array_of(std::string_view mark) {
    if (mark == X_MARK) return ArrayOf{Part::Time, 0};
    if (mark.substr(0, RANGE_MARK.size()) == RANGE_MARK) {
        std::optional<std::size_t> column = nh3::access::bucket_column(mark.substr(RANGE_MARK.size()));
        if (!column) return std::nullopt;
        return ArrayOf{Part::Range, *column};
    }
    if (mark.substr(0, BUCKET_MARK.size()) != BUCKET_MARK) return std::nullopt;
    mark.remove_prefix(BUCKET_MARK.size());
    const std::size_t colon = mark.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view part = mark.substr(colon + 1);
    std::optional<std::size_t> column = nh3::access::bucket_column(mark.substr(0, colon));
    if (!column) return std::nullopt;
    if (part == BUCKET_MIN) return ArrayOf{Part::Min, *column};
    if (part == BUCKET_MAX) return ArrayOf{Part::Max, *column};
    if (part == BUCKET_MEAN) return ArrayOf{Part::Mean, *column};
    return std::nullopt;
}

// ---- frames -------------------------------------------------------------------------------------

// A frame's text with its marks taken out: at `marks[j].first` of the text goes the array of
// `marks[j].second`, or the x-axis title where there is none.
struct Frame {
    std::string text;
    std::vector<std::pair<std::size_t, std::optional<ArrayOf>>> marks;
};

std::shared_ptr<const Frame> make_frame(bool drawn, bool nh3_chart) {
    auto frame = std::make_shared<Frame>();
    frame->text =
        fill_marks(answer_dump(bucket_charts_frame(drawn, nh3_chart)), [&](std::string& out, std::string_view mark) {
            std::optional<ArrayOf> a = array_of(mark);
            if (!a && mark != X_TITLE_MARK) return false;
            frame->marks.emplace_back(out.size(), a);
            return true;
        });
    return frame;
}

// The frames, made once: with or without buckets drawn, with or without the NH3 chart.
std::mutex& frames_lock() {
    static std::mutex m;
    return m;
}

std::array<std::shared_ptr<const Frame>, 4>& kept_frames() {
    static std::array<std::shared_ptr<const Frame>, 4> frames;
    return frames;
}

std::shared_ptr<const Frame> frame_for(bool drawn, bool nh3_chart) {
    std::shared_ptr<const Frame>& kept = kept_frames()[(drawn ? 2u : 0u) + (nh3_chart ? 1u : 0u)];
    {
        std::lock_guard lock(frames_lock());
        if (kept) return kept;
    }
    std::shared_ptr<const Frame> made = make_frame(drawn, nh3_chart);
    std::lock_guard lock(frames_lock());
    if (!kept) kept = std::move(made);  // else made meanwhile by another call
    return kept;
}

// ---- arrays -------------------------------------------------------------------------------------

// Bytes an array's entry may take, with the break before it and its comma, and room for the
// whole stores past it (put_float_number's, and the 32-byte copies of entries below).
constexpr std::size_t ENTRY_ROOM = 128;
// Longer than any entry of a number (24 characters at most).
constexpr std::size_t NUMBER_COPY = 32;

// Where an array is written before its text is taken: one of the thread's own, only ever grown,
// so that each drawing writes into memory already touched rather than fresh pages.
char* scratch(std::size_t which, std::size_t bytes) {
    struct Room {
        std::unique_ptr<char[]> chars;
        std::size_t size = 0;
    };
    thread_local std::array<Room, 3> rooms;
    Room& room = rooms[which];
    if (room.size < bytes) {
        room.chars = std::make_unique_for_overwrite<char[]>(bytes);
        room.size = bytes;
    }
    return room.chars.get();
}

char* put_text(char* w, std::string_view text) {
    std::memcpy(w, text.data(), text.size());
    return w + text.size();
}

// A cell's value as the charts draw it: a bucket without values of the column is a gap.
char* put_cell(char* w, const BucketCell& cell, float value) {
    if (cell.count == 0) {
        std::memcpy(w, "null", 4);
        return w + 4;
    }
    return put_float_number(w, value);
}

// A PC time as append_pc_time_text writes it, which the chart library reads as a date: digits,
// dashes, colons, a space. Buckets start on whole seconds, many on one day, whose date is made
// once for all of them.
class TimeText {
public:
    char* put(char* w, nh3::access::DateTime t) {
        constexpr std::int64_t US_PER_SECOND = 1'000'000, US_PER_DAY = 86400 * US_PER_SECOND;
        std::int64_t day = t / US_PER_DAY, rest = t % US_PER_DAY;
        if (rest < 0) {
            rest += US_PER_DAY;
            --day;
        }
        if (day != day_) {
            day_ = day;
            text_.clear();
            nh3::access::append_pc_time_text(text_, day * US_PER_DAY);
            plain_day_ = text_.size() == DATE + TIME;  // a year of four digits
            if (plain_day_) std::memcpy(date_, text_.data(), DATE);
        }
        if (!plain_day_ || rest % US_PER_SECOND != 0) {
            text_.clear();
            nh3::access::append_pc_time_text(text_, t);
            day_ = std::numeric_limits<std::int64_t>::min();
            return put_text(w, text_);
        }
        const auto seconds = static_cast<std::uint32_t>(rest / US_PER_SECOND);
        std::memcpy(w, date_, sizeof date_);
        w += DATE;
        w = put_two(w, seconds / 3600);
        *w++ = ':';
        w = put_two(w, seconds / 60 % 60);
        *w++ = ':';
        return put_two(w, seconds % 60);
    }

private:
    static constexpr std::size_t DATE = 11, TIME = 8;  // "YYYY-MM-DD ", "hh:mm:ss"
    static char* put_two(char* w, std::uint32_t v) {
        *w++ = static_cast<char>('0' + v / 10);
        *w++ = static_cast<char>('0' + v % 10);
        return w;
    }
    std::int64_t day_ = std::numeric_limits<std::int64_t>::min();
    bool plain_day_ = false;
    char date_[16] = {};  // copied whole
    std::string text_;
};

// What the texts of a bucket are made from: its start and its cells.
bool same_bucket(const Bucket& a, const Bucket& b) {
    return a.start == b.start && std::memcmp(a.cells.data(), b.cells.data(), sizeof a.cells) == 0;
}

// One array being written in a scratch room: the entry of each bucket after the break before it,
// followed by a comma.
class ArrayWriter {
public:
    ArrayWriter(std::size_t room, std::size_t n, std::size_t reused, std::string_view break_entry)
        : base_(scratch(room, (n + 1) * ENTRY_ROOM + reused)), w_(base_), break_entry_(break_entry) {
        out_.at.resize(n);
        out_.end.resize(n);
    }
    // Where bucket i's entry is written.
    char* begin(std::size_t i, bool brk) {
        if (brk) w_ = put_text(w_, break_entry_);
        out_.at[i] = offset();
        return w_;
    }
    void end(std::size_t i, char* to) {
        w_ = to;
        *w_++ = ',';
        out_.end[i] = offset();
    }
    const char* entry(std::size_t i) const { return base_ + out_.at[i]; }
    std::size_t entry_size(std::size_t i) const { return out_.end[i] - 1 - out_.at[i]; }
    // The entries of buckets [at, at + run) are those of `k` from `from` on.
    void copy(std::size_t at, bool brk, const BucketArrayText& k, std::size_t from, std::size_t run) {
        if (brk) w_ = put_text(w_, break_entry_);
        const std::uint32_t shift = offset() - k.at[from];  // modulo 2^32, as the offsets are
        w_ = put_text(w_, std::string_view(k.text).substr(k.at[from], k.end[from + run - 1] - k.at[from]));
        for (std::size_t j = 0; j < run; ++j) {
            out_.at[at + j] = k.at[from + j] + shift;
            out_.end[at + j] = k.end[from + j] + shift;
        }
    }
    BucketArrayText take() {
        out_.text.assign(base_, w_);
        return std::move(out_);
    }

private:
    std::uint32_t offset() const { return static_cast<std::uint32_t>(w_ - base_); }
    char* const base_;
    char* w_;
    std::string_view break_entry_;
    BucketArrayText out_;
};

// Bytes of the entries of buckets [from, from + run) of a kept array.
std::size_t run_bytes(const BucketArrayText& k, std::size_t from, std::size_t run) {
    return run == 0 ? 0 : k.end[from + run - 1] - k.at[from];
}

// The arrays of one drawing, each made once when the frame first asks for it.
struct Drawing {
    const DrawnBuckets& d;
    const BucketTexts& kept;
    std::vector<char> breaks;  // before bucket i the lines and bands break
    // Buckets [head, head + run) of the drawing are those of `kept` from `from` on.
    std::size_t head = 0, run = 0, from = 0;
    std::array<std::optional<BucketArrayText>, BUCKET_ARRAYS> arrays;

    const BucketArrayText& get(const ArrayOf& a) {
        std::optional<BucketArrayText>& slot = arrays[a.slot()];
        if (slot) return *slot;
        if (a.part == Part::Min || a.part == Part::Max || a.part == Part::Range) {
            make_band(a.column);
            return *slot;
        }
        TimeText time;
        make_one(a, [&](char* w, std::size_t i) {
            const Bucket& b = d.buckets[i];
            if (a.part == Part::Mean) return put_cell(w, b.cells[a.column], b.cells[a.column].mean);
            *w++ = '"';
            w = time.put(w, b.start);
            *w++ = '"';
            return w;
        });
        return *slot;
    }

    // Every bucket through `write(i)`, the kept run's taken whole through `copy(at, brk)`.
    template <typename Write, typename Copy>
    void each_bucket(bool with_run, Write write, Copy copy) const {
        std::size_t i = 0;
        if (with_run) {
            for (; i < head; ++i) write(i);
            // The break before the run's first entry depends on the bucket before it now.
            copy(head, breaks[head] != 0);
            i = head + run;
        }
        for (; i < d.buckets.size(); ++i) write(i);
    }

    // The times or the means of a column.
    template <typename Put>
    void make_one(const ArrayOf& a, Put put) {
        const std::optional<BucketArrayText>& old = kept.arrays[a.slot()];
        const bool with_run = old && run > 0;
        ArrayWriter out(0, d.buckets.size(), with_run ? run_bytes(*old, from, run) : 0, "null,");
        each_bucket(
            with_run,
            [&](std::size_t i) {
                char* w = out.begin(i, breaks[i] != 0);
                out.end(i, put(w, i));
            },
            [&](std::size_t at, bool brk) { out.copy(at, brk, *old, from, run); });
        arrays[a.slot()] = out.take();
    }

    // A column's minimums, maximums and [minimum, maximum] pairs, written side by side: each pair
    // from the other two entries just written.
    void make_band(std::size_t column) {
        const ArrayOf parts[] = {{Part::Min, column}, {Part::Max, column}, {Part::Range, column}};
        const std::optional<BucketArrayText>* old[3];
        bool with_run = run > 0;
        for (std::size_t p = 0; p < 3; ++p) {
            old[p] = &kept.arrays[parts[p].slot()];
            with_run = with_run && old[p]->has_value();
        }
        const std::size_t n = d.buckets.size();
        auto reused = [&](std::size_t p) { return with_run ? run_bytes(**old[p], from, run) : 0; };
        ArrayWriter mins(0, n, reused(0), "null,"), maxs(1, n, reused(1), "null,");
        ArrayWriter pairs(2, n, reused(2), "[null,null],");
        each_bucket(
            with_run,
            [&](std::size_t i) {
                const BucketCell& cell = d.buckets[i].cells[column];
                const bool brk = breaks[i] != 0;
                mins.end(i, put_cell(mins.begin(i, brk), cell, cell.min));
                maxs.end(i, put_cell(maxs.begin(i, brk), cell, cell.max));
                char* w = pairs.begin(i, brk);
                *w++ = '[';
                std::memcpy(w, mins.entry(i), NUMBER_COPY);
                w += mins.entry_size(i);
                *w++ = ',';
                std::memcpy(w, maxs.entry(i), NUMBER_COPY);
                w += maxs.entry_size(i);
                *w++ = ']';
                pairs.end(i, w);
            },
            [&](std::size_t at, bool brk) {
                mins.copy(at, brk, **old[0], from, run);
                maxs.copy(at, brk, **old[1], from, run);
                pairs.copy(at, brk, **old[2], from, run);
            });
        arrays[parts[0].slot()] = mins.take();
        arrays[parts[1].slot()] = maxs.take();
        arrays[parts[2].slot()] = pairs.take();
    }
};

void put_array(std::string& out, const BucketArrayText& a) {
    out += '[';
    if (!a.text.empty()) out.append(a.text, 0, a.text.size() - 1);  // without the last comma
    out += ']';
}

}  // namespace

std::size_t BucketTexts::bytes() const {
    std::size_t n = buckets.capacity() * sizeof(nh3::access::Bucket);
    for (const std::optional<BucketArrayText>& a : arrays) {
        if (a) n += a->text.capacity() + (a->at.capacity() + a->end.capacity()) * sizeof(std::uint32_t);
    }
    return n;
}

namespace {

void append_bucket_charts_text(std::string& out, const DrawnBuckets& d, bool nh3_chart, long long smooth,
                               BucketTexts& kept) {
    const std::shared_ptr<const Frame> frame = frame_for(!d.buckets.empty(), nh3_chart);
    const std::string x_title = answer_dump(bucket_x_title(d.width, smooth));

    Drawing drawing{d, kept, std::vector<char>(d.buckets.size(), 0), 0, 0, 0, {}};
    // A bucket missing between two drawn ones is a pause in the readings: the lines and bands break.
    const std::int64_t width = d.width * 1'000'000;
    for (std::size_t i = 1; i < d.buckets.size(); ++i) {
        drawing.breaks[i] = d.buckets[i].start - d.buckets[i - 1].start > width ? 1 : 0;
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
    // Every array first, so that the answer is written into room of its final size.
    std::size_t size = out.size() + frame->text.size() + ANSWER_END_ROOM;
    for (const auto& [at, a] : frame->marks) size += a ? drawing.get(*a).text.size() + 2 : x_title.size();
    out.reserve(size);
    std::size_t done = 0;
    for (const auto& [at, a] : frame->marks) {
        out.append(frame->text, done, at - done);
        if (a) {
            put_array(out, drawing.get(*a));
        } else {
            out += x_title;
        }
        done = at;
    }
    out.append(frame->text, done);
    kept.width = d.width;
    kept.buckets = d.buckets;
    kept.arrays = std::move(drawing.arrays);
}

}  // namespace

std::string bucket_charts_text(const DrawnBuckets& d, bool nh3_chart, long long smooth, BucketTexts& kept) {
    std::string out;
    append_bucket_charts_text(out, d, nh3_chart, smooth, kept);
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

void append_board_bucket_charts_text(std::string& out, std::string_view board, const DrawnBuckets& d, bool nh3_chart,
                                     long long smooth) {
    std::shared_ptr<Kept> k = kept_of(board);
    std::lock_guard lock(k->lock);
    append_bucket_charts_text(out, d, nh3_chart, smooth, k->texts);
}

std::string board_bucket_charts_text(std::string_view board, const DrawnBuckets& d, bool nh3_chart, long long smooth) {
    std::string out;
    append_board_bucket_charts_text(out, board, d, nh3_chart, smooth);
    return out;
}

void forget_bucket_texts() {
    std::lock_guard lock(kept_lock());
    kept_boards().clear();
}

void make_bucket_frames() {
    for (bool drawn : {false, true}) {
        for (bool nh3_chart : {false, true}) (void)frame_for(drawn, nh3_chart);
    }
}

void forget_bucket_frames() {
    std::lock_guard lock(frames_lock());
    for (std::shared_ptr<const Frame>& f : kept_frames()) f.reset();
}

}  // namespace nh3::dashboard
