#pragma once
// The clear mark as the page holds it (`clear_after_ts.data`), read into each board's mark. Both
// the views and the recording step read it, so it is read in one place.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/view.hpp"

namespace nh3::recording {

// null (or absent): no mark. An object: a board's id to its mark, a whole number of device-time
// milliseconds; a board absent from it is not cleared. A whole number: one mark for each of `ids`
// (the form of a page from an earlier version). Anything else throws std::invalid_argument.
nh3::access::ClearMarks clear_marks_from(const nlohmann::json* value, const std::vector<std::string>& ids);

}  // namespace nh3::recording
