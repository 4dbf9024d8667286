/*
 * Fills a dumped JSON frame in one left-to-right pass, copying the text between marks and letting
 * a callback append each replacement directly to the output.
 */
#include "dashboard/answer_text.hpp"

#include <charconv>
#include <cmath>

namespace nh3::dashboard {

std::string answer_dump(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string fill_marks(std::string_view text, const std::function<bool(std::string& out, std::string_view mark)>& put,
                       std::size_t reserve) {
    std::string out;
    out.reserve(text.size() + reserve);
    std::size_t pos = 0;
    for (;;) {
        const std::size_t mark = text.find("\"@", pos);
        if (mark == std::string_view::npos) break;
        // JSON's opening quotes never follow a backslash, so this one is content: in "a\"@b" the
        // text through '@' is copied and the search resumes after it.
        if (mark > 0 && text[mark - 1] == '\\') {  // a quote inside a text
            out.append(text, pos, mark + 2 - pos);
            pos = mark + 2;
            continue;
        }
        const std::size_t end = text.find('"', mark + 1);
        out.append(text, pos, mark - pos);
        // On false, `put` must have appended nothing, since the mark is then copied with both
        // quotes.
        if (!put(out, text.substr(mark + 1, end - mark - 1))) out.append(text, mark, end + 1 - mark);
        pos = end + 1;
    }
    out.append(text, pos, std::string_view::npos);
    return out;
}

void put_number(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char buf[32];
    // The shortest form needs at most 24 characters, so `buf` always suffices.
    char* end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    out.append(buf, end);
}

}  // namespace nh3::dashboard
