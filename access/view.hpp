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
