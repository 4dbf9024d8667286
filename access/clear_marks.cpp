/*
 * Builds and looks up per-board clear marks; a board absent from the map has no mark, which
 * differs from a mark of zero.
 */
#include "access/clear_marks.hpp"

namespace nh3::access {

ClearMarks ClearMarks::same_for(const std::vector<std::string>& ids, std::optional<std::int64_t> mark) {
    ClearMarks marks;
    if (mark) {
        for (const std::string& id : ids) marks.by_board[id] = *mark;
    }
    return marks;
}

std::optional<std::int64_t> ClearMarks::mark_for(std::string_view id) const {
    auto it = by_board.find(id);
    if (it == by_board.end()) return std::nullopt;
    return it->second;
}

}  // namespace nh3::access
