#pragma once
// The console log: one line per event on standard output, "[TAG] text", written whole in one
// write so that lines of several threads never mix, and visible at once through a pipe.
#include <string_view>

namespace core {

void log_line(std::string_view tag, std::string_view text);

// A failed start or an ended listener: one line on the error stream.
void report_error(std::string_view text);

}  // namespace core
