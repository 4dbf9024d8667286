/*
 * Finds pauses in a run of times and puts a null before the point that follows each, so both
 * functions must be given the same points in the same order.
 */
#include "dashboard/chart_gaps.hpp"

#include <algorithm>

namespace nh3::dashboard {

using nh3::access::DateTime;

std::vector<std::size_t> gap_positions(const std::vector<DateTime>& times) {
    std::vector<std::size_t> out;
    if (times.size() < 2) return out;
    std::vector<DateTime> spacing(times.size() - 1);
    for (std::size_t i = 1; i < times.size(); ++i) spacing[i - 1] = times[i] - times[i - 1];
    // Selecting the median reorders this copy; the last loop needs the spacings in time order.
    std::vector<DateTime> sorted = spacing;
    std::size_t mid = sorted.size() / 2;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(mid), sorted.end());
    double median = static_cast<double>(sorted[mid]);
    if (sorted.size() % 2 == 0) {
        // The lower half is unsorted, so its maximum is the other middle value.
        DateTime below = *std::max_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(mid));
        median = (median + static_cast<double>(below)) / 2;
    }
    constexpr double MIN_GAP = 30e6;  // microseconds
    // Spacings of 10, 10, 10 and 60 s give a limit of 50 s and a break at position 4.
    double limit = std::max(MIN_GAP, 5 * median);
    for (std::size_t i = 0; i < spacing.size(); ++i) {
        if (static_cast<double>(spacing[i]) > limit) out.push_back(i + 1);
    }
    return out;
}

nlohmann::json with_breaks(nlohmann::json values, const std::vector<std::size_t>& positions) {
    if (positions.empty() || !values.is_array()) return values;
    auto& in = values.get_ref<nlohmann::json::array_t&>();
    nlohmann::json out = nlohmann::json::array();
    auto& arr = out.get_ref<nlohmann::json::array_t&>();
    arr.reserve(in.size() + positions.size());
    std::size_t next = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
        // Positions count input entries, not added nulls; a repeated one would block all later
        // breaks.
        if (next < positions.size() && positions[next] == i) {
            arr.emplace_back(nullptr);
            ++next;
        }
        arr.push_back(std::move(in[i]));
    }
    return out;
}

}  // namespace nh3::dashboard
