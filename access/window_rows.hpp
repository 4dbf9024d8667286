#pragma once
// The view download's rows read from the live files in pieces: the selection's readings in the
// window after each board's clear mark, at full resolution, joined in PC-time order (or, smoothed,
// board after board) as the view step joins them. Memory does not grow with the window: each
// file is read from its first row in the window on, a piece at a time, so a year of a board is
// never held.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "access/table.hpp"
#include "access/view.hpp"

namespace nh3::access {

// Live files are appended in PC-time order but for a clock set back (the end of summer time, a
// clock put right): a row may come this much before the rows written ahead of it and still be
// put in its place. A row further back is still given, after the rows already given.
inline constexpr std::int64_t PC_TIME_SETBACK_US = 2LL * 3600 * 1'000'000;

struct WindowRows;

// Bytes of a file read at a time.
inline constexpr std::size_t WINDOW_PIECE_BYTES = 256 * 1024;

// The read of `ids` under `wanted` (window, clear marks and smoothing; no span), each file placed
// at its first row in the window, up to the ends its tails had at the call. Nothing when a
// selected file is read whole at every call (a header without `t_pc`, or with a name twice): the
// view step answers those.
std::shared_ptr<WindowRows> open_window_rows(const std::vector<std::string>& ids, const ViewSpec& wanted,
                                             std::size_t piece_bytes = WINDOW_PIECE_BYTES);

// Whether no row is left to give.
bool window_rows_done(const WindowRows& rows);

// The next rows, at most `max_rows` of them, as a table over deviceId, t_pc, ts_ms, the
// measurement columns and nh3_ppm with the kinds the joined view table has; empty when none is
// left.
Table next_window_rows(WindowRows& rows, std::size_t max_rows);

// Rows given after later ones because their PC time went back further than PC_TIME_SETBACK_US,
// and boards whose file was replaced or could not be read before their rows were all given.
struct WindowRowsTrouble {
    std::size_t late_rows = 0;
    std::vector<std::string> cut_short;
};
WindowRowsTrouble window_rows_trouble(const WindowRows& rows);

}  // namespace nh3::access
