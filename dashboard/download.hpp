#pragma once
// The view download: the selected boards' rows in the window and after the clear mark, smoothed
// as on screen and not decimated, as a CSV file the browser saves.
#include <cstdint>
#include <optional>
#include <string>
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

// The view file, or nothing when the selection is empty or no row is left in the view.
std::optional<ViewFile> build_view_file(const std::vector<std::string>& selection, const nh3::access::ViewSpec& wanted);
// The same with the window, the smoothing and each board's clear mark.
std::optional<ViewFile> build_view_file(const std::vector<std::string>& selection, long long window_minutes,
                                        long long smooth_points, const nh3::access::ClearMarks& clear_marks);

// on_download: sets `download.data` to {"filename", "content"}, or nothing at all.
nlohmann::json on_download(const nlohmann::json& inputs);

// Registers on_download.
void register_download_handler();

}  // namespace nh3::dashboard
