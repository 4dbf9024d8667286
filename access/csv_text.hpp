#pragma once
// The CSV text form shared by the view download and the record files.
#include <cstddef>
#include <string>
#include <vector>

#include "access/table.hpp"
#include "core/csv_field.hpp"

namespace nh3::access {

// "2025-03-14 09:26:53", with ".ffffff" only when there is a fraction of a second.
std::string pc_time_text(DateTime t);
void append_pc_time_text(std::string& out, DateTime t);

// Appends one field, quoted only when it holds a comma, a double quote, CR or LF.
using core::append_csv_field;

// Appends the given rows of `table` (all rows when `rows` is null) as CSV lines over `columns`
// (a column the table lacks gives empty fields), each line ended by "\n"; no header.
void append_csv_rows(std::string& out, const Table& table, const std::vector<std::string>& columns,
                     const std::vector<std::size_t>* rows = nullptr);

// Names joined by ",", then "\n".
std::string csv_header(const std::vector<std::string>& columns);

}  // namespace nh3::access
