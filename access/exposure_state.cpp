/*
 * Keeps the short-term and 8-hour exposure averages of each board up to date on a thread of its
 * own. When the follower meets a file, start_board builds the board's state from kept rows; the
 * thread then feeds it the rows that follow through take_in, and rebuilds the boards when the
 * calibration version changes. Job::lock guards the boards, and Job::moved wakes callers of
 * exposure_at_row, who wait for a given row to be taken in. Starting and stopping are meant to be
 * paired: the stop joins the thread before it gives up the subscription.
 */
#include "access/exposure_state.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "access/calibration_store.hpp"
#include "access/follower.hpp"
#include "access/live_state.hpp"
#include "access/live_tail.hpp"
#include "access/nh3_column.hpp"
#include "core/device_id.hpp"
#include "core/live_layout.hpp"

namespace nh3::access {

namespace {

using namespace std::chrono_literals;

// The averages after each of a board's latest rows, for payloads of rows forwarded a little later
// than they were taken in.
constexpr std::size_t RECENT_ROWS = 256;

// `end` is the file offset after the row, the key by which exposure_at_row finds its averages
// again.
struct RowAverages {
    std::uint64_t end = 0;
    BoardExposure averages;
};

struct Board {
    std::uint64_t calibration_version = 0;
    // Whether a curve existed when the state was made. A board without one is still followed, but
    // it has no averages to give.
    bool calibrated = false;
    std::uint64_t generation = 0;
    std::uint64_t fed_end = 0;  // offset after the last row taken in, in that generation
    ammonia::ExposureState state;
    // Right after a start from the kept rows, rows the kept rows already held come again: only
    // rows after their latest PC time are new.
    bool after_restart = false;
    ammonia::Micros restart_last = 0;
    std::deque<RowAverages> recent;
};

struct Job {
    std::mutex lock;
    std::condition_variable moved;
    std::map<std::string, Board, std::less<>> boards;
    SubscriptionPtr rows;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<bool> running{false};
};

Job& job() {
    static auto* j = new Job;  // lives until exit: the thread may still read it at the very end
    return *j;
}

BoardExposure averages_of(const ammonia::ExposureState& s) {
    return BoardExposure{ammonia::stel_average(s), ammonia::twa_average(s)};
}

// A missing number becomes NaN, so the caller can pass the result on without a separate flag.
double number_of(std::string_view field) {
    std::int64_t iv = 0;
    double dv = 0;
    switch (read_number(field, iv, dv)) {
        case NumberText::Integer: return static_cast<double>(iv);
        case NumberText::Real: return dv;
        case NumberText::Missing: break;
    }
    return std::numeric_limits<double>::quiet_NaN();
}

// The state of a board made afresh from its kept rows of the last 8 hours (and the minute before
// them, whose reading may stand into the span).
Board started_board(std::string_view id, const CalibrationSet& set, std::uint64_t generation, std::uint64_t end) {
    Board b;
    b.calibration_version = set.version;
    b.generation = generation;
    b.fed_end = end;
    const ammonia::Calibration* curve = curve_of(set, id);
    b.calibrated = curve != nullptr;
    // Generation and offset are already set, so an uncalibrated board still matches its batches
    // and a later calibration change can rebuild it.
    if (curve == nullptr) return b;
    auto path = core::live_file_path(id);
    std::error_code ec;
    if (!path || !std::filesystem::exists(*path, ec)) return b;
    LiveView view = live_view(*path, id);
    if (view.history != nullptr) {
        const History& h = *view.history;
        const std::size_t stop = h.dated_end();
        if (stop > 0) {
            // The span is measured back from the board's latest kept PC time, not from the clock,
            // so a board silent for a day still gets the averages of its last hours.
            const std::int64_t latest = h.pc_at(stop - 1);
            const StoredNh3 nh3(h, *curve);
            for (std::size_t i = h.first_at_or_after(latest - ammonia::TWA_SPAN - ammonia::MAX_STANDING); i < stop;
                 ++i) {
                ammonia::add_reading(b.state, h.pc_at(i), nh3.at(i));
            }
        }
    } else {
        // A file read whole at every call: its readings in PC-time order.
        std::vector<ammonia::TimedPpm> readings;
        TablePtr table = with_nh3_column(view.table, set, id);
        const Column* pc = table ? table->find("t_pc") : nullptr;
        const Column* nh3 = table ? table->find(NH3_COLUMN) : nullptr;
        if (pc != nullptr && nh3 != nullptr && pc->kind == Kind::DateTime) {
            for (std::size_t r = 0; r < table->rows; ++r) {
                if (pc->valid[r]) readings.push_back({pc->integer[r], nh3->real[r]});
            }
        }
        // Table rows come in file order, while the state is fed by PC time; the stable sort keeps
        // file order among equal times.
        std::stable_sort(readings.begin(), readings.end(),
                         [](const ammonia::TimedPpm& x, const ammonia::TimedPpm& y) { return x.t < y.t; });
        for (const ammonia::TimedPpm& r : readings) ammonia::add_reading(b.state, r.t, r.ppm);
    }
    // Set only when some reading went in, since otherwise `last_t` is no time to compare against.
    b.after_restart = b.state.any;
    b.restart_last = b.state.last_t;
    return b;
}

void start_board(Job& J, std::string_view id, std::uint64_t generation, std::uint64_t end) {
    // Built before the lock is taken, because going through the kept rows can be slow and would
    // hold up callers asking for averages.
    Board b = started_board(id, *current_calibrations(), generation, end);
    std::lock_guard lock(J.lock);
    J.boards.insert_or_assign(std::string(id), std::move(b));
    J.moved.notify_all();
}

// A name not found gives the size of `columns`; `field` in take_in then returns an empty text for
// a row with no more fields than that.
std::size_t column_of(const std::vector<std::string>& columns, std::string_view name) {
    auto it = std::find(columns.begin(), columns.end(), name);
    return static_cast<std::size_t>(it - columns.begin());
}

void take_in(Job& J, const FollowedRows& batch, const CalibrationSet& set) {
    static const std::vector<std::string> LAYOUT(core::LIVE_COLUMNS.begin(), core::LIVE_COLUMNS.end());
    const std::vector<std::string>& columns = batch.columns ? *batch.columns : LAYOUT;
    const std::size_t pc_at = column_of(columns, "t_pc"), r2_at = column_of(columns, "r2_ohm"),
                      t_at = column_of(columns, "t_c"), rh_at = column_of(columns, "rh_pct");
    auto field = [](const FollowedRow& row, std::size_t i) -> std::string_view {
        return i < row.fields.size() ? std::string_view(row.fields[i]) : std::string_view();
    };
    std::lock_guard lock(J.lock);
    auto it = J.boards.find(batch.device_id);
    if (it == J.boards.end() || it->second.generation != batch.generation) return;  // met again meanwhile
    Board& b = it->second;
    // A curve is used only if the state was started with one. A board calibrated since then waits
    // for run to rebuild it, so its averages do not start halfway.
    const ammonia::Calibration* curve = b.calibrated ? curve_of(set, batch.device_id) : nullptr;
    for (const FollowedRow& row : batch.rows) {
        // Rows beyond the header and copies of readings taken before are no readings of the board.
        if (curve != nullptr && row.taken && row.fresh) {
            std::optional<DateTime> t = parse_pc_time_iso(field(row, pc_at));
            // After a start whose latest kept reading was at 12:00:05, rows up to and including
            // 12:00:05 are passed over. The first later row clears the flag, and from then on
            // older times go to add_reading too.
            if (t && !(b.after_restart && *t <= b.restart_last)) {
                b.after_restart = false;
                ammonia::add_reading(b.state, *t,
                                     ammonia::nh3_ppm(*curve, number_of(field(row, r2_at)), number_of(field(row, t_at)),
                                                      number_of(field(row, rh_at))));
            }
        }
        // Moves on for skipped rows as well; otherwise a caller waiting for such a row would sit
        // out its whole wait.
        b.fed_end = row.end;
        b.recent.push_back({row.end, averages_of(b.state)});
        if (b.recent.size() > RECENT_ROWS) b.recent.pop_front();
    }
    // The batch may end beyond its last row, and the larger value keeps the offset from going
    // back.
    b.fed_end = std::max(b.fed_end, batch.end);
    J.moved.notify_all();
}

void run(Job& J) {
    std::uint64_t version = current_calibrations()->version;
    while (!J.stop.load()) {
        // The time limit lets a calibration change be noticed even when no board sends rows.
        wait_for_rows(J.rows, 500ms);
        CalibrationsPtr set = current_calibrations();
        if (set->version != version) {
            // A calibration change: every board again from its kept rows.
            version = set->version;
            // Copied out first because start_board takes the lock itself, and this mutex cannot be
            // locked twice by one thread. Rows kept after the noted offset are read in the rebuild
            // and then come again from the subscription, which `after_restart` filters out.
            std::vector<std::pair<std::string, std::pair<std::uint64_t, std::uint64_t>>> known;
            {
                std::lock_guard lock(J.lock);
                for (const auto& [id, b] : J.boards) known.push_back({id, {b.generation, b.fed_end}});
            }
            for (const auto& [id, at] : known) start_board(J, id, at.first, at.second);
        }
        // Empties the queue in portions, checking for a stop between them. The same set serves the
        // whole round, so a calibration change is taken up only after it.
        while (!J.stop.load()) {
            std::vector<FollowedRows> batches = take_rows(J.rows, 4096);
            if (batches.empty()) break;
            for (const FollowedRows& b : batches) take_in(J, b, *set);
        }
    }
}

}  // namespace

void start_exposure() {
    Job& J = job();
    // The exchange lets one caller through, so a second start while running does nothing.
    if (J.running.exchange(true)) return;
    J.stop = false;
    SubscriberOptions options;
    options.name = "exposure";
    // A file met: the state from its kept rows, then the rows that follow.
    options.start_at = [&J](const FileStart& met) {
        start_board(J, met.device_id, met.generation, met.end);
        // The follower goes on from the offset up to which the board was just built.
        return met.end;
    };
    // Must be set before the thread starts, as run waits on it at once.
    J.rows = subscribe(std::move(options));
    J.thread = std::thread([&J] { run(J); });
}

void stop_exposure() {
    Job& J = job();
    if (!J.running.load()) return;
    J.stop = true;
    // Ends the wait in run early, so the join need not sit out the 500 ms.
    wake(J.rows);
    if (J.thread.joinable()) J.thread.join();
    unsubscribe(J.rows);
    J.rows.reset();
    {
        std::lock_guard lock(J.lock);
        // Changed under the lock so that a waiter cannot check it, miss the notice and then sleep
        // on. The boards stay, and board_exposure can still answer from them.
        J.running = false;
        J.moved.notify_all();
    }
}

std::optional<BoardExposure> board_exposure(std::string_view id) {
    Job& J = job();
    std::lock_guard lock(J.lock);
    auto it = J.boards.find(id);
    if (it == J.boards.end() || !it->second.calibrated) return std::nullopt;
    return averages_of(it->second.state);
}

std::optional<BoardExposure> exposure_at_row(std::string_view id, std::uint64_t generation, std::uint64_t row_end,
                                             std::chrono::milliseconds wait) {
    Job& J = job();
    std::unique_lock lock(J.lock);
    const Board* found = nullptr;
    // The wait also ends early for a board without a curve or a file generation newer than the one
    // asked for, since the row will not be reached in either case.
    auto reached = [&] {
        if (!J.running.load()) return true;
        auto it = J.boards.find(id);
        found = it == J.boards.end() ? nullptr : &it->second;
        return found != nullptr && (!found->calibrated || found->generation > generation ||
                                    (found->generation == generation && found->fed_end >= row_end));
    };
    if (!J.moved.wait_for(lock, wait, reached) || found == nullptr || !found->calibrated) return std::nullopt;
    if (found->generation == generation) {
        // With row ends 100, 180 and 260 kept, asking for 180 gives the averages as they stood
        // after that row, though 260 is already in. A row no longer among the last 256, or an
        // offset between rows, gets the current averages instead.
        auto row = std::lower_bound(found->recent.begin(), found->recent.end(), row_end,
                                    [](const RowAverages& r, std::uint64_t end) { return r.end < end; });
        if (row != found->recent.end() && row->end == row_end) return row->averages;
    }
    return averages_of(found->state);
}

// Rows of a forgotten board are dropped by take_in until start_board makes it anew.
void forget_exposures() {
    Job& J = job();
    std::lock_guard lock(J.lock);
    J.boards.clear();
}

}  // namespace nh3::access
