#pragma once
// The clear mark of each board. Each board's device time counts from its own start, so one mark
// for all would hide a board with a small clock for hours: a board's rows whose device time is at
// or below its own mark are left out, and a board without a mark is not cleared.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nh3::access {

struct ClearMarks {
    std::map<std::string, std::int64_t, std::less<>> by_board;

    // One mark for every board of `ids`; no mark at all when there is none.
    static ClearMarks same_for(const std::vector<std::string>& ids, std::optional<std::int64_t> mark);
    std::optional<std::int64_t> mark_for(std::string_view id) const;
};

}  // namespace nh3::access
