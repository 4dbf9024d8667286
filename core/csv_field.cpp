/*
 * Appends a field bare when it can stand so, otherwise quoted: a"b is written as "a""b".
 */
#include "core/csv_field.hpp"

namespace nh3::core {

void append_csv_field(std::string& out, std::string_view field) {
    if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
        out += field;
        return;
    }
    out += '"';
    for (char c : field) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

}  // namespace nh3::core
