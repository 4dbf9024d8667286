/*
 * Writes table rows, header lines and PC times as CSV text. Most functions append to a string the
 * caller owns, so a large output grows in one buffer, and missing values become empty fields so
 * that each line keeps its number of commas.
 */
#include "access/csv_text.hpp"

#include <cmath>
#include <cstdio>

#include "core/number_text.hpp"

namespace nh3::access {

namespace {
// Pads with zeros to at least `width` characters; a longer number is written whole. The buffer
// holds any int at the width of 4 used here.
void append_digits(std::string& out, int value, int width) {
    char buf[16];
    int n = std::snprintf(buf, sizeof buf, "%0*d", width, value);
    out.append(buf, static_cast<std::size_t>(n));
}

// Two digits of 0 to 99: the charts write a time for every point they draw, every second.
void append_2(std::string& out, int v) {
    out += static_cast<char>('0' + v / 10 % 10);
    out += static_cast<char>('0' + v % 10);
}
}  // namespace

void append_pc_time_text(std::string& out, DateTime t) {
    CivilTime c = civil_time(t);
    // Years of four digits take the quick path; others, negative ones included, need the general
    // formatting.
    if (c.year >= 0 && c.year <= 9999) {
        append_2(out, c.year / 100);
        append_2(out, c.year % 100);
    } else {
        append_digits(out, c.year, 4);
    }
    out += '-';
    append_2(out, c.month);
    out += '-';
    append_2(out, c.day);
    out += ' ';
    append_2(out, c.hour);
    out += ':';
    append_2(out, c.minute);
    out += ':';
    append_2(out, c.second);
    if (c.microsecond != 0) {
        out += '.';
        // Three pairs make six digits: 45006 microseconds give 04, 50 and 06, written ".045006".
        append_2(out, c.microsecond / 10000);
        append_2(out, c.microsecond / 100 % 100);
        append_2(out, c.microsecond % 100);
    }
}

std::string pc_time_text(DateTime t) {
    std::string out;
    append_pc_time_text(out, t);
    return out;
}

void append_csv_rows(std::string& out, const Table& table, const std::vector<std::string>& columns,
                     const std::vector<std::size_t>* rows) {
    std::vector<const Column*> cols;
    cols.reserve(columns.size());
    // Names are looked up once here rather than for each row; a null marks a column the table
    // lacks.
    for (const std::string& name : columns) cols.push_back(table.find(name));
    std::size_t count = rows ? rows->size() : table.rows;
    for (std::size_t i = 0; i < count; ++i) {
        // `rows` sets the order of the lines as well as the choice, and its indexes must be below
        // table.rows.
        std::size_t r = rows ? (*rows)[i] : i;
        for (std::size_t k = 0; k < cols.size(); ++k) {
            if (k > 0) out += ',';
            const Column* c = cols[k];
            if (c == nullptr) continue;  // a column the table lacks: empty field
            switch (c->kind) {
                case Kind::Integer: core::append_integer_text(out, c->integer[r]); break;
                case Kind::Real:
                    // A real column marks a missing value by NaN, while text and time columns use
                    // their `valid` flags.
                    if (!std::isnan(c->real[r])) core::append_real_text(out, c->real[r]);
                    break;
                case Kind::Text:
                    if (c->valid[r]) append_csv_field(out, c->text[r]);
                    break;
                case Kind::DateTime:
                    if (c->valid[r]) append_pc_time_text(out, c->integer[r]);
                    break;
            }
        }
        out += '\n';
    }
}

// Names are joined as they stand, without the quoting that text fields get.
std::string csv_header(const std::vector<std::string>& columns) {
    std::string out;
    for (std::size_t k = 0; k < columns.size(); ++k) {
        if (k > 0) out += ',';
        out += columns[k];
    }
    out += '\n';
    return out;
}

}  // namespace nh3::access
