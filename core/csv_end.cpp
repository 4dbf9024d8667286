/*
 * Walks the text once, carrying two states: inside a quoted field or not, and at a field's start
 * or not. Commas and line ends count only outside quotes.
 */
#include "core/csv_end.hpp"

namespace nh3::core {

CsvEnd csv_end(std::string_view text) {
    CsvEnd end;
    bool field_start = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        end.line_end = false;
        if (end.quoted) {
            if (c == '"') {
                // A doubled quote is data, so both bytes are skipped; a lone one, even as the last
                // byte, closes the field.
                if (i + 1 < text.size() && text[i + 1] == '"') {
                    ++i;
                } else {
                    end.quoted = false;
                }
            }
            continue;
        }
        if (c == '\n' || c == '\r') {
            end.line_end = true;
            end.fields = 1;
            end.last_row_start = i + 1;
            field_start = true;
        } else if (c == ',') {
            ++end.fields;
            field_start = true;
        } else {
            if (c == '"' && field_start) {
                end.quoted = true;
                end.opening = i;
            }
            field_start = false;
        }
    }
    return end;
}

}  // namespace nh3::core
