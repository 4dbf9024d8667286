#include "access/window_rows.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <filesystem>
#include <limits>
#include <optional>
#include <queue>

#include "access/calibration_store.hpp"
#include "access/live_reader.hpp"
#include "access/live_tail.hpp"
#include "access/nh3_column.hpp"
#include "access/reading_key.hpp"
#include "access/shaping.hpp"
#include "core/device_id.hpp"
#include "core/live_layout.hpp"

namespace nh3::access {

namespace {

constexpr std::size_t NONE = static_cast<std::size_t>(-1);
constexpr std::size_t NUMBERS = core::NUMBER_COLUMNS.size();  // ts_ms, then the measurements
constexpr std::size_t SMOOTHED = NUMBERS;                     // the measurements, then NH3
// The bytes one look of the seek reads.
constexpr std::size_t PROBE_BYTES = 16 * 1024;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

struct Number {
    double real = NaN;  // NaN: missing
    std::int64_t integer = 0;
    bool is_integer = false;  // an integer text
};

struct RawRow {
    DateTime pc = 0;
    std::uint64_t seq = 0;  // place in the file
    std::array<Number, NUMBERS> numbers;
    double nh3 = NaN;
};

// The earliest PC time first; equal times in file order.
struct Later {
    bool operator()(const RawRow& a, const RawRow& b) const { return a.pc != b.pc ? a.pc > b.pc : a.seq > b.seq; }
};

struct BoardRead {
    std::size_t place = 0;  // in the selection
    std::string id;
    std::filesystem::path file;
    std::uint64_t generation = 0;
    std::uint64_t next = 0;  // where the next piece starts (a record boundary)
    std::uint64_t end = 0;   // the tail's end at the call: later rows are not given
    std::size_t pc_field = NONE;
    std::array<std::size_t, NUMBERS> number_fields{};
    std::optional<ClearMark> mark;
    const ammonia::Calibration* curve = nullptr;

    std::priority_queue<RawRow, std::vector<RawRow>, Later> pending;  // read, not yet in order
    std::deque<RawRow> ready;                                         // in order, to be given
    DateTime latest = std::numeric_limits<DateTime>::min();           // of every dated row read
    DateTime released = std::numeric_limits<DateTime>::min();         // of the last row made ready
    std::uint64_t seq = 0;
    bool file_done = false;
    // The smoothed columns' values of the rows given last, for the trailing means.
    std::deque<std::array<double, SMOOTHED>> recent;
};

}  // namespace

struct WindowRows {
    DateTime start = 0;
    long long smooth = 1;
    std::size_t piece_bytes = WINDOW_PIECE_BYTES;
    CalibrationsPtr calibrations;  // keeps the curves alive
    std::vector<BoardRead> boards;
    std::array<bool, NUMBERS> integer{};  // the joined table's kinds
    bool any_curve = false;
    bool done = false;
    std::size_t current = 0;  // smoothed: the board being given; its order below
    std::vector<std::size_t> board_order;
    WindowRowsTrouble trouble;
};

namespace {

Number number_of(std::string_view text) {
    Number n;
    std::int64_t iv = 0;
    double dv = 0;
    switch (read_number(text, iv, dv)) {
        case NumberText::Integer:
            n.is_integer = true;
            n.integer = iv;
            n.real = static_cast<double>(iv);
            break;
        case NumberText::Real: n.real = dv; break;
        case NumberText::Missing: break;
    }
    return n;
}

std::string_view field_of(const CutRow& row, std::size_t c) {
    return c != NONE && c < row.fields.size() && c < row.field_count ? std::string_view(row.fields[c])
                                                                     : std::string_view();
}

// The reading key the live-file reader gives the row (for marks of readings received).
std::uint64_t key_of(const BoardRead& b, const CutRow& row, const Number& ts) {
    ReadingTexts texts;
    for (std::size_t i = 0; i < NUMBERS; ++i) {
        if (b.number_fields[i] != NONE) texts.fields[i] = field_of(row, b.number_fields[i]);
    }
    if (b.number_fields[0] != NONE) texts.has_device_time = !std::isnan(ts.real);
    if (b.pc_field != NONE) texts.pc_time = field_of(row, b.pc_field);
    return reading_key(texts);
}

// Marks are taken on the joined rows, so a device time compares by the joined column's kind.
bool hidden_by_mark(const WindowRows& w, const BoardRead& b, const CutRow& row, const RawRow& r) {
    if (!b.mark) return false;
    const Number& ts = r.numbers[0];
    if (b.mark->device_time) {
        if (b.number_fields[0] == NONE) return true;
        if (w.integer[0] && ts.is_integer) return !(ts.integer > *b.mark->device_time);
        return !real_after_mark(ts.real, *b.mark->device_time);
    }
    if (r.pc > b.mark->received.pc_time) return false;
    return b.mark->received.covers(r.pc, key_of(b, row, ts));
}

void release(BoardRead& b, bool all) {
    const DateTime below = b.latest < std::numeric_limits<DateTime>::min() + PC_TIME_SETBACK_US
                               ? std::numeric_limits<DateTime>::min()
                               : b.latest - PC_TIME_SETBACK_US;
    while (!b.pending.empty() && (all || b.pending.top().pc <= below)) {
        b.released = std::max(b.released, b.pending.top().pc);
        b.ready.push_back(b.pending.top());
        b.pending.pop();
    }
}

void take_row(WindowRows& w, BoardRead& b, const CutRow& row) {
    if (!row.taken || !row.fresh) return;  // not a row of the table, or a copy of a reading given already
    std::optional<DateTime> pc = parse_pc_time_iso(field_of(row, b.pc_field));
    if (!pc) return;  // no place in time: never in a view
    b.latest = std::max(b.latest, *pc);
    if (*pc < w.start) return;
    RawRow r;
    r.pc = *pc;
    r.seq = b.seq++;
    for (std::size_t i = 0; i < NUMBERS; ++i) {
        if (b.number_fields[i] != NONE) r.numbers[i] = number_of(field_of(row, b.number_fields[i]));
    }
    if (hidden_by_mark(w, b, row, r)) return;
    if (b.curve != nullptr) r.nh3 = ammonia::nh3_ppm(*b.curve, r.numbers[2].real, r.numbers[3].real, r.numbers[4].real);
    if (r.pc < b.released) ++w.trouble.late_rows;
    b.pending.push(r);
}

void finish_file(WindowRows& w, BoardRead& b, bool cut_short) {
    b.file_done = true;
    if (cut_short) w.trouble.cut_short.push_back(b.id);
    release(b, true);
}

// Reads pieces of the board's file until a row is ready or the file is done.
void fill(WindowRows& w, BoardRead& b) {
    while (b.ready.empty() && !b.file_done) {
        if (b.next >= b.end) {
            finish_file(w, b, false);
            break;
        }
        std::optional<TailRows> got = read_tail_rows(b.file, b.generation, b.next, w.piece_bytes);
        if (!got) {
            finish_file(w, b, true);
            break;
        }
        bool past_end = false;
        for (const CutRow& row : got->rows) {
            if (row.end > b.end) {
                past_end = true;
                break;
            }
            take_row(w, b, row);
        }
        if (past_end || got->end <= b.next || got->end >= b.end) {
            b.next = std::max(b.next, got->end);
            finish_file(w, b, false);
            break;
        }
        b.next = got->end;
        release(b, false);
    }
}

// The first line starting at or after `from` (and ending by `to`) whose PC time reads, as its PC
// time and the offset past its line end; quoted lines are passed over.
struct Probe {
    DateTime pc;
    std::uint64_t end;
};
std::optional<Probe> first_dated_line(const BoardRead& b, std::uint64_t from, std::uint64_t to) {
    const std::uint64_t first = from - 1;  // a line starts at `from` when the byte before ends one
    const std::uint64_t last = std::min<std::uint64_t>(to, first + PROBE_BYTES);
    std::optional<std::string> bytes =
        read_followed_bytes(b.file, b.generation, last, static_cast<std::size_t>(last - first));
    if (!bytes) return std::nullopt;
    std::size_t at = bytes->find('\n');
    while (at != std::string::npos) {
        const std::size_t line = at + 1;
        const std::size_t stop = bytes->find('\n', line);
        if (stop == std::string::npos) break;
        std::string_view text(bytes->data() + line, stop - line);
        if (text.find('"') == std::string_view::npos) {
            std::size_t field = 0, pos = 0;
            while (field < b.pc_field && pos != std::string_view::npos) {
                pos = text.find(',', pos);
                if (pos != std::string_view::npos) ++pos;
                ++field;
            }
            if (pos != std::string_view::npos) {
                std::string_view pc_text = text.substr(pos, text.find(',', pos) - pos);
                if (std::optional<DateTime> pc = parse_pc_time_iso(pc_text)) return Probe{*pc, first + stop + 1};
            }
        }
        at = stop;
    }
    return std::nullopt;
}

// A record boundary before which every row has a PC time before `start`: a binary search on the
// PC times at line ends. It moves forward only past a line whose PC time is earlier than `start` by
// more than a clock set back, so rows before it are all earlier than `start`.
std::uint64_t seek_window(const BoardRead& b, DateTime start) {
    if (start < std::numeric_limits<DateTime>::min() + PC_TIME_SETBACK_US) return 0;
    const DateTime before = start - PC_TIME_SETBACK_US;
    std::uint64_t lo = 0, hi = b.end;
    while (hi > lo && hi - lo > PROBE_BYTES) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        std::optional<Probe> probe = first_dated_line(b, mid, hi);
        if (probe && probe->pc < before && probe->end <= b.end) {
            lo = probe->end;
        } else {
            hi = mid;
        }
    }
    return lo;
}

std::size_t field_index(const std::vector<std::string>& names, std::string_view name) {
    for (std::size_t c = 0; c < names.size(); ++c) {
        if (names[c] == name) return c;
    }
    return NONE;
}

// Whether every board is read from its live state (none is read whole at every call); the
// boards that have rows, with their kinds joined into `w`.
bool open_boards(WindowRows& w, const std::vector<std::string>& ids, const ViewSpec& wanted) {
    bool first = true;
    for (std::size_t place = 0; place < ids.size(); ++place) {
        const std::string& id = ids[place];
        auto path = core::live_file_path(id);
        std::error_code ec;
        if (!path || !std::filesystem::exists(*path, ec)) continue;
        BoardRead b;
        b.place = place;
        b.id = id;
        b.file = *path;
        std::array<bool, NUMBERS> integer{};
        {
            LiveView view = live_view(*path, id);
            if (view.history == nullptr) {
                if (view.table && !view.table->empty()) return false;
                continue;
            }
            const History& h = *view.history;
            if (h.parsed_rows == 0) continue;  // a header alone: the selection leaves the board out
            for (std::size_t i = 0; i < NUMBERS; ++i) {
                const NumberColumn* n = h.number(core::NUMBER_COLUMNS[i]);
                integer[i] = n != nullptr && n->integer;
            }
        }
        // The tail's end once the state is up to date: rows appended later are not given.
        TailEnd tail = tail_end(*path);
        if (!tail.known || !tail.columns) continue;
        b.generation = tail.generation;
        b.end = tail.end;
        b.pc_field = field_index(*tail.columns, "t_pc");
        for (std::size_t i = 0; i < NUMBERS; ++i)
            b.number_fields[i] = field_index(*tail.columns, core::NUMBER_COLUMNS[i]);
        if (const ClearMark* mark = wanted.clear.mark_for(id)) b.mark = *mark;
        b.curve = curve_of(*w.calibrations, id);
        w.any_curve |= b.curve != nullptr;
        for (std::size_t i = 0; i < NUMBERS; ++i) w.integer[i] = (first || w.integer[i]) && integer[i];
        first = false;
        w.boards.push_back(std::move(b));
    }
    return true;
}

BoardRead* next_board(WindowRows& w) {
    if (w.smooth > 1) {
        while (w.current < w.board_order.size()) {
            BoardRead& b = w.boards[w.board_order[w.current]];
            fill(w, b);
            if (!b.ready.empty()) return &b;
            ++w.current;
        }
        return nullptr;
    }
    // Joined by PC time; equal times in the selection's order.
    BoardRead* best = nullptr;
    for (BoardRead& b : w.boards) {
        fill(w, b);
        if (b.ready.empty()) continue;
        if (best == nullptr || b.ready.front().pc < best->ready.front().pc) best = &b;
    }
    return best;
}

}  // namespace

std::shared_ptr<WindowRows> open_window_rows(const std::vector<std::string>& ids, const ViewSpec& wanted,
                                             std::size_t piece_bytes) {
    auto w = std::make_shared<WindowRows>();
    w->piece_bytes = piece_bytes;
    w->start = window_start(wanted.window_minutes);
    w->smooth = wanted.smooth;
    w->calibrations = current_calibrations();
    if (!open_boards(*w, ids, wanted)) return nullptr;
    for (BoardRead& b : w->boards) b.next = seek_window(b, w->start);
    // Smoothed, boards come one after the other, the one whose first row is earliest first.
    for (std::size_t k = 0; k < w->boards.size(); ++k) {
        fill(*w, w->boards[k]);
        if (!w->boards[k].ready.empty()) w->board_order.push_back(k);
    }
    std::stable_sort(w->board_order.begin(), w->board_order.end(), [&](std::size_t a, std::size_t b) {
        return w->boards[a].ready.front().pc < w->boards[b].ready.front().pc;
    });
    w->done = w->board_order.empty();
    return w;
}

bool window_rows_done(const WindowRows& rows) { return rows.done; }

WindowRowsTrouble window_rows_trouble(const WindowRows& rows) { return rows.trouble; }

Table next_window_rows(WindowRows& w, std::size_t max_rows) {
    struct Given {
        const BoardRead* board;
        RawRow row;
        std::array<double, SMOOTHED> smoothed;
    };
    std::vector<Given> given;
    while (!w.done && given.size() < max_rows) {
        BoardRead* b = next_board(w);
        if (b == nullptr) {
            w.done = true;
            break;
        }
        Given g{b, b->ready.front(), {}};
        b->ready.pop_front();
        if (w.smooth > 1) {
            std::array<double, SMOOTHED> values;
            for (std::size_t i = 1; i < NUMBERS; ++i) values[i - 1] = g.row.numbers[i].real;
            values[SMOOTHED - 1] = g.row.nh3;
            b->recent.push_back(values);
            if (b->recent.size() > static_cast<std::size_t>(w.smooth)) b->recent.pop_front();
            for (std::size_t c = 0; c < SMOOTHED; ++c) {
                g.smoothed[c] = window_mean_of([&](std::size_t k) { return b->recent[k][c]; }, 0, b->recent.size() - 1);
            }
        }
        given.push_back(std::move(g));
    }
    if (!w.done && next_board(w) == nullptr) w.done = true;

    const std::size_t n = given.size();
    Table t;
    t.rows = n;
    Column id;
    id.name = "deviceId";
    id.kind = Kind::Text;
    Column pc;
    pc.name = "t_pc";
    pc.kind = Kind::DateTime;
    for (const Given& g : given) {
        id.text.push_back(g.board->id);
        id.valid.push_back(1);
        pc.integer.push_back(g.row.pc);
        pc.valid.push_back(1);
    }
    t.columns.push_back(std::move(id));
    t.columns.push_back(std::move(pc));
    for (std::size_t i = 0; i < NUMBERS; ++i) {
        Column c;
        c.name = std::string(core::NUMBER_COLUMNS[i]);
        const bool smoothed = w.smooth > 1 && i > 0;
        // A row appended after the kinds were taken may hold a decimal in an integer column.
        const bool integer = !smoothed && w.integer[i] && std::all_of(given.begin(), given.end(), [&](const Given& g) {
            return g.row.numbers[i].is_integer;
        });
        c.kind = integer ? Kind::Integer : Kind::Real;
        for (const Given& g : given) {
            if (integer) {
                c.integer.push_back(g.row.numbers[i].integer);
            } else {
                c.real.push_back(smoothed ? g.smoothed[i - 1] : g.row.numbers[i].real);
            }
        }
        t.columns.push_back(std::move(c));
    }
    if (w.any_curve) {
        Column c;
        c.name = std::string(NH3_COLUMN);
        c.kind = Kind::Real;
        for (const Given& g : given) c.real.push_back(w.smooth > 1 ? g.smoothed[SMOOTHED - 1] : g.row.nh3);
        t.columns.push_back(std::move(c));
    }
    return t;
}

}  // namespace nh3::access
