#pragma once
// The one view step: a board's or a selection's rows in the time window and after the clear
// mark, smoothed and decimated, as cards, charts, the download and recording need them. Rows come
// from the boards' live states; only the rows a view shows are made into tables.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "access/buckets.hpp"
#include "access/reading_key.hpp"
#include "access/table.hpp"

namespace nh3::access {

// A board's clear mark: the readings received up to the press, which stay hidden (later copies
// of them too, being the same readings), while every reading received later shows whatever its
// device time. Pages of earlier versions hold a device time instead: rows at or below it are
// hidden.
struct ClearMark {
    ReceivedUpTo received;
    std::optional<std::int64_t> device_time;  // the earlier form, when set

    static ClearMark from_device_time(std::int64_t ts_ms);
};

// The clear mark of each board; a board without a mark is not cleared.
struct ClearMarks {
    std::map<std::string, ClearMark, std::less<>> by_board;

    // The device-time mark of earlier pages for every board of `ids`; no mark at all when none.
    static ClearMarks same_for(const std::vector<std::string>& ids, std::optional<std::int64_t> mark);
    const ClearMark* mark_for(std::string_view id) const;
};

// The clear mark of a board's reading table now: its latest PC time and the readings of that
// second; nothing when no row has a PC time.
std::optional<ClearMark> clear_mark_of(const Table& board_table);

struct ViewSpec {
    double window_minutes = 30;  // max(1, whole minutes) up to now
    long long smooth = 1;        // trailing mean over this many rows; 1 or less: none
    ClearMarks clear;
    // A span of PC times inside the window that the operator zoomed into: [first, second].
    std::optional<std::pair<DateTime, DateTime>> span;
    // Rows with a PC time later than this only, per board (what recording copied already).
    std::map<std::string, DateTime, std::less<>> after_pc;
};

// The rows of a joined table that each row's board mark (by deviceId) does not hide: every row of
// a board without a mark. Row order is kept.
TablePtr clear_marks_filter(const TablePtr& table, const ClearMarks& marks);
// The rows of one board's table that its mark does not hide; all of them without a mark.
TablePtr clear_mark_filter(const TablePtr& table, const ClearMark* mark);

// A board's tab: its rows in the window after its mark, the measurement columns smoothed, cut to
// MAX_TRACE_PTS rows by the even spread over the whole table. Empty for an unsafe id or a board
// without live file.
TablePtr shape_board(std::string_view id, const ViewSpec& wanted);

// A board's tab as a page may keep it between ticks. Each shown row is named by its place in the
// board's whole table (stored rows and the older ones before them), which stays while rows come
// in and the window moves on. A window of more than MAX_TRACE_PTS rows keeps the rows whose place
// is a multiple of a stride (and its last row) rather than the even spread: the rows kept then
// stay kept as the window moves, so a page can be sent only what changed.
struct StableRows {
    // False for no live file, an unsafe id, or a file read whole at every call.
    bool usable = false;
    std::vector<std::uint64_t> ids;             // place of each shown row
    std::vector<DateTime> times;                // its PC time
    std::uint64_t window_first = 0;             // place of the window's first row, shown or not
    std::uint64_t first_key = 0, last_key = 0;  // reading keys of the first and last shown rows
    std::size_t stride = 1;
    // Shown rows whose smoothed values count rows from the window's start: they change when the
    // window moves.
    std::size_t head = 0;
    Table values;  // the rows picked, as shape_board's table gives them (smoothed, NH3 when calibrated)
};

// A row by its place while the board's rows are held: its reading key, PC time and position among
// the window's rows (nothing when it left the window).
struct PlacedRow {
    std::uint64_t key = 0;
    DateTime time = 0;
    std::optional<std::size_t> window_position;
};
using FindPlace = std::function<std::optional<PlacedRow>(std::uint64_t place)>;
// Chooses, from the shown rows, the window positions whose values the caller needs (ascending).
using PickRows = std::function<std::vector<std::size_t>(const StableRows&, const std::vector<std::size_t>& shown_at,
                                                        const FindPlace&)>;

// The board's tab by places; `pick` runs while the board's rows are held and `values` gets the
// rows it picked. The window's rows, the mark and the smoothing are those of shape_board.
StableRows shape_board_stable(std::string_view id, const ViewSpec& wanted, const PickRows& pick);

// Windows longer than this may be drawn from buckets; shorter ones always from raw rows.
inline constexpr double LONGEST_RAW_WINDOW_MINUTES = 240;

// A board's tab over a long window: when the window (or the span zoomed into) holds more
// readings than the charts' points, or reaches before the raw rows kept, the buckets of the
// finest step that fits (from the later of the window's start, the clear mark's PC time and the
// board's first reading); nothing when raw rows are drawn.
std::optional<DrawnBuckets> board_buckets(std::string_view id, const ViewSpec& wanted);

// The overview: for each id of the selection, in its order, the board's rows in the window after
// its mark, smoothed, and decimated to MAX_TRACE_PTS rows; with `last_rows` above 0 only the last
// that many of them (what a card reads). Each board is shaped on its own, as the joined table's
// rows of a board are that board's rows in their order (an id selected twice is not). With
// `latest_pc`, it receives for each id the PC time of the board's latest row whatever the window
// or mark (a card's freshness), or none.
std::vector<TablePtr> shape_overview(const std::vector<std::string>& ids, const ViewSpec& wanted,
                                     std::size_t last_rows = 0,
                                     std::vector<std::optional<DateTime>>* latest_pc = nullptr);

// The selection's rows in the window after each board's mark (and after `after_pc`), joined in
// PC-time order as load_data_multi joins, then smoothed per board; not decimated. For the view
// download, and for recording (360 minutes, no smoothing).
struct JoinedRows {
    TablePtr table;
    // Whether any board has a row in the window after its mark, `after_pc` aside.
    bool window_has_rows = false;
    // Boards whose PC times the loader supplied (a live file without `t_pc`: every load stamps
    // its rows with the load time).
    std::vector<std::string> pc_supplied;
};
JoinedRows shape_rows(const std::vector<std::string>& ids, const ViewSpec& wanted);

}  // namespace nh3::access
