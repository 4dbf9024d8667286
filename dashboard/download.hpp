#pragma once
// The view download: the selected boards' rows in the window and after the clear mark, smoothed
// as on screen and not decimated, as a CSV file the browser saves.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/view.hpp"

namespace nh3::dashboard {

// The columns of a view file, in order; its header line names them.
extern const std::vector<std::string> VIEW_COLUMNS;

struct ViewFile {
    std::string filename;  // NH3_view_<ids joined by "-">_<YYYYMMDD_HHMMSS>.csv
    std::string content;
};

// The view file read from the live files a piece at a time: `next` appends the next lines (the
// header first) and answers whether more follow. Memory does not grow with the window.
struct ViewFileStream {
    std::string filename;
    std::function<bool(std::string&)> next;
};

// The view file as a stream, or nothing when the selection is empty or no row is left in the view.
std::optional<ViewFileStream> open_view_file(const std::vector<std::string>& selection,
                                             const nh3::access::ViewSpec& wanted);

// The view file whole, or nothing when the selection is empty or no row is left in the view.
std::optional<ViewFile> build_view_file(const std::vector<std::string>& selection, const nh3::access::ViewSpec& wanted);
// The same made from the rows the view step keeps (the last MAX_POINTS of each board), as one
// table: what a file read whole at every call is answered with.
std::optional<ViewFile> build_view_file_from_kept(const std::vector<std::string>& selection,
                                                  const nh3::access::ViewSpec& wanted);
// The same with the window, the smoothing and each board's clear mark.
std::optional<ViewFile> build_view_file(const std::vector<std::string>& selection, long long window_minutes,
                                        long long smooth_points, const nh3::access::ClearMarks& clear_marks);

// on_download: sets `download.data` to {"filename", "content"}, or for a window longer than
// access::LONGEST_RAW_WINDOW_MINUTES to {"filename", "url"} where the browser fetches the file as it is read; or
// nothing at all.
nlohmann::json on_download(const nlohmann::json& inputs);

// Where a streamed view file is fetched: "/_download/<ticket>". A ticket serves once, within a
// minute of the handler's answer.
inline constexpr std::string_view DOWNLOAD_PATH = "/_download/";
// The file of a ticket, read from the live files as they are now (the window up to now), the
// ticket taken (it serves no more); nothing for an unknown or stale ticket, or no row left.
std::optional<ViewFileStream> take_view_download(std::string_view ticket);

// Registers on_download.
void register_download_handler();

}  // namespace nh3::dashboard
