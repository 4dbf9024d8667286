#pragma once
// Chart answers written as JSON text: a frame dumped once, with marks (texts that begin with '@')
// in place of its long arrays, each mark then replaced by the array's text written straight out.
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nh3::dashboard {

// The value's JSON text as answers write it (bytes that are not UTF-8 replaced rather than failing).
std::string answer_dump(const nlohmann::json& value);

// `text` (JSON) with each string that begins with '@' replaced by what `put(out, mark)` appends,
// the mark given without its quotes; where `put` answers false, the string stays as it is.
std::string fill_marks(std::string_view text, const std::function<bool(std::string& out, std::string_view mark)>& put,
                       std::size_t reserve = 0);

// Shortest text that reads back as the same double; null for a value that is not finite (a gap).
void put_number(std::string& out, double v);

}  // namespace nh3::dashboard
