#include "access/exposure_tracker.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "access/calibration_store.hpp"
#include "access/live_state.hpp"
#include "access/live_tail.hpp"
#include "access/nh3_column.hpp"
#include "core/device_id.hpp"

namespace nh3::access {

namespace {

struct Tracked {
    std::uint64_t calibration_version = 0;
    // Rows fed so far, counted from the board's first reconciled row (older ones included), and
    // the PC time of the last one: a row that came before it shifts the count and starts again.
    std::size_t fed = 0;
    std::int64_t last_pc = 0;
    ammonia::ExposureState state;
};

std::mutex TRACKED_LOCK;
std::map<std::string, Tracked, std::less<>> TRACKED;

// Feeds the stored rows [first, end) of the history.
void feed(Tracked& t, const History& h, std::size_t first, std::size_t end, const ammonia::Calibration& curve) {
    const StoredNh3 nh3(h, curve);
    for (std::size_t i = first; i < end; ++i) {
        ammonia::add_reading(t.state, h.pc_at(i), nh3.at(i));
        t.last_pc = h.pc_at(i);
    }
    t.fed = h.older_rows + end;
}

// Starts the state again from the kept rows of the last 8 hours (and the minute before them,
// whose reading may stand into the span).
void restart(Tracked& t, const History& h, const ammonia::Calibration& curve) {
    t.state = ammonia::ExposureState{};
    const std::size_t end = h.dated_end();
    if (end == 0) {
        t.fed = h.older_rows;
        return;
    }
    const std::int64_t latest = h.pc_at(end - 1);
    const std::size_t first = h.first_at_or_after(latest - ammonia::TWA_SPAN - ammonia::MAX_STANDING);
    feed(t, h, first, end, curve);
}

// Whether the rows fed so far are still the rows before `fed` (no row came in between).
bool still_in_order(const Tracked& t, const History& h) {
    if (t.fed < h.older_rows + 1) return false;
    const std::size_t last = t.fed - 1 - h.older_rows;
    if (last >= h.dated_end()) return false;
    return h.pc_at(last) == t.last_pc && t.fed <= h.older_rows + h.dated_end();
}

}  // namespace

std::optional<BoardExposure> board_exposure(std::string_view id) {
    CalibrationsPtr calibrations = current_calibrations();
    const ammonia::Calibration* curve = curve_of(*calibrations, id);
    if (curve == nullptr) return std::nullopt;
    auto path = core::live_file_path(id);
    std::error_code ec;
    if (!path || !std::filesystem::exists(*path, ec)) return std::nullopt;
    LiveView view = live_view(*path, id);

    if (view.history == nullptr) {
        // A file read whole at every call: the averages afresh from its table.
        std::vector<ammonia::TimedPpm> readings;
        TablePtr table = with_nh3_column(view.table, *calibrations, id);
        const Column* pc = table ? table->find("t_pc") : nullptr;
        const Column* nh3 = table ? table->find(NH3_COLUMN) : nullptr;
        if (pc == nullptr || nh3 == nullptr || pc->kind != Kind::DateTime) return BoardExposure{};
        for (std::size_t r = 0; r < table->rows; ++r) {
            if (pc->valid[r]) readings.push_back({pc->integer[r], nh3->real[r]});
        }
        std::stable_sort(readings.begin(), readings.end(),
                         [](const ammonia::TimedPpm& a, const ammonia::TimedPpm& b) { return a.t < b.t; });
        return BoardExposure{ammonia::time_weighted_average(readings, ammonia::STEL_SPAN),
                             ammonia::time_weighted_average(readings, ammonia::TWA_SPAN)};
    }

    const History& h = *view.history;
    std::lock_guard lock(TRACKED_LOCK);
    auto [it, fresh] = TRACKED.try_emplace(std::string(id));
    Tracked& t = it->second;
    if (fresh || t.calibration_version != calibrations->version || !still_in_order(t, h)) {
        t.calibration_version = calibrations->version;
        restart(t, h, *curve);
    } else if (t.fed < h.older_rows + h.dated_end()) {
        feed(t, h, t.fed - h.older_rows, h.dated_end(), *curve);
    }
    return BoardExposure{ammonia::stel_average(t.state), ammonia::twa_average(t.state)};
}

void forget_exposures() {
    std::lock_guard lock(TRACKED_LOCK);
    TRACKED.clear();
}

}  // namespace nh3::access
