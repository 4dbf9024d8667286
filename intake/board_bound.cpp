/*
 * Decides whether a reading may be written, by keeping a set of board ids in memory and comparing
 * its size with the configured maximum. The set is filled from the names in the data folder at the
 * first call, grows as boards are admitted, and is rebuilt when it is full and a board without a
 * file asks. One mutex covers the set and its count time.
 */
#include "intake/board_bound.hpp"

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_set>

#include "core/counted_log.hpp"
#include "core/live_layout.hpp"
#include "core/settings.hpp"

namespace nh3::intake {

namespace {

using Clock = std::chrono::steady_clock;

// Boards whose live files are gone (archived) are counted until the next count of the folder,
// made when the bound is reached, at most once a minute.
constexpr auto RECOUNT_PERIOD = std::chrono::minutes(1);

std::mutex LOCK;
std::unordered_set<std::string> KNOWN;
bool counted = false;
Clock::time_point last_count{};

// Replaces the whole set, so ids whose files are gone drop out. The caller must hold LOCK.
void count_boards() {
    KNOWN.clear();
    std::error_code ec;
    for (std::filesystem::directory_iterator it(core::settings().DATA_DIR, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (auto id = core::device_id_of_live_name(it->path().filename().string())) {
            if (!id->empty()) KNOWN.insert(std::move(*id));
        }
    }
    counted = true;
    last_count = Clock::now();
}

}  // namespace

bool board_allowed(std::string_view device_id, const std::filesystem::path& file) {
    const auto most = static_cast<std::size_t>(core::settings().MAX_BOARDS);
    std::lock_guard lock(LOCK);
    if (!counted) count_boards();
    std::string id(device_id);
    if (KNOWN.count(id) != 0) return true;
    std::error_code ec;
    if (KNOWN.size() >= most && !std::filesystem::exists(file, ec) && Clock::now() - last_count >= RECOUNT_PERIOD)
        count_boards();
    // A board that has its file enters even a full set, so KNOWN may grow beyond `most`.
    if (KNOWN.size() < most || std::filesystem::exists(file, ec)) {
        KNOWN.insert(std::move(id));
        return true;
    }
    core::count_event({"APP", "", "reading of a new board refused", "readings of new boards refused",
                       " (NH3_MAX_BOARDS=" + std::to_string(most) + " boards reached)", std::chrono::seconds(60)});
    return false;
}

}  // namespace nh3::intake
