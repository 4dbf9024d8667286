#include "access/csv_text.hpp"

#include <cmath>
#include <cstdio>

#include "core/number_text.hpp"

namespace nh3::access {

namespace {
void append_digits(std::string& out, int value, int width) {
    char buf[16];
    int n = std::snprintf(buf, sizeof buf, "%0*d", width, value);
    out.append(buf, static_cast<std::size_t>(n));
}
}  // namespace

void append_pc_time_text(std::string& out, DateTime t) {
    CivilTime c = civil_time(t);
    append_digits(out, c.year, 4);
    out += '-';
    append_digits(out, c.month, 2);
    out += '-';
    append_digits(out, c.day, 2);
    out += ' ';
    append_digits(out, c.hour, 2);
    out += ':';
    append_digits(out, c.minute, 2);
    out += ':';
    append_digits(out, c.second, 2);
    if (c.microsecond != 0) {
        out += '.';
        append_digits(out, c.microsecond, 6);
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
    for (const std::string& name : columns) cols.push_back(table.find(name));
    std::size_t count = rows ? rows->size() : table.rows;
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t r = rows ? (*rows)[i] : i;
        for (std::size_t k = 0; k < cols.size(); ++k) {
            if (k > 0) out += ',';
            const Column* c = cols[k];
            if (c == nullptr) continue;  // a column the table lacks: empty field
            switch (c->kind) {
                case Kind::Integer: core::append_integer_text(out, c->integer[r]); break;
                case Kind::Real:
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
