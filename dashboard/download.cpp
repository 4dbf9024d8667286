#include "dashboard/download.hpp"

#include <ctime>

#include "access/csv_text.hpp"
#include "core/clock.hpp"
#include "dashboard/handlers.hpp"
#include "dashboard/view_controls.hpp"

namespace nh3::dashboard {

using nlohmann::json;

// NH3 comes last, after the reading's own columns: empty for a board without calibration.
const std::vector<std::string> VIEW_COLUMNS = {"deviceId", "t_pc",  "ts_ms", "freq_hz", "r2_ohm", "t_c",
                                               "rh_pct",   "p_hpa", "vbat",  "soc",     "nh3_ppm"};

namespace {

std::string view_file_name(const std::vector<std::string>& selection) {
    std::string name = "NH3_view_";
    for (std::size_t i = 0; i < selection.size(); ++i) {
        if (i > 0) name += '-';
        name += selection[i];
    }
    std::tm tm = core::local_tm(core::now());
    char stamp[32];
    std::size_t n = std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm);
    name += '_';
    name.append(stamp, n);
    name += ".csv";
    return name;
}

}  // namespace

std::optional<ViewFile> build_view_file(const std::vector<std::string>& selection,
                                        const nh3::access::ViewSpec& wanted) {
    if (selection.empty()) return std::nullopt;
    nh3::access::TablePtr view = nh3::access::shape_rows(selection, wanted).table;
    if (view->empty()) return std::nullopt;

    ViewFile file;
    file.filename = view_file_name(selection);
    file.content = nh3::access::csv_header(VIEW_COLUMNS);
    file.content.reserve(file.content.size() + view->rows * 96);
    nh3::access::append_csv_rows(file.content, *view, VIEW_COLUMNS);
    return file;
}

std::optional<ViewFile> build_view_file(const std::vector<std::string>& selection, long long window_minutes,
                                        long long smooth_points, const nh3::access::ClearMarks& clear_marks) {
    nh3::access::ViewSpec wanted;
    wanted.window_minutes = static_cast<double>(window_minutes);
    wanted.smooth = smooth_points;
    wanted.clear = clear_marks;
    return build_view_file(selection, wanted);
}

json on_download(const json& inputs) {
    std::vector<std::string> ids = selection(inputs);
    std::optional<ViewFile> file =
        build_view_file(ids, window_minutes(inputs), smooth_points(inputs), clear_marks(inputs, ids));
    if (!file) return json::object();  // no change: no file offered
    return {{"download.data", {{"filename", std::move(file->filename)}, {"content", std::move(file->content)}}}};
}

void register_download_handler() { register_handler("on_download", on_download); }

}  // namespace nh3::dashboard
