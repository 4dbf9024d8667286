#pragma once
// The console log: one line per event on standard output, "[TAG] text". Lines go through a
// bounded queue to one writer thread, so a console that stops reading (a paused terminal, a full
// pipe) never holds up the thread that logs. Lines are written whole and in order; when the queue
// is full, new lines are dropped and counted, and the count is logged once the console drains.
#include <chrono>
#include <cstddef>
#include <string_view>

namespace nh3::core {

// Most lines and bytes the queue holds before it drops new lines.
inline constexpr std::size_t LOG_QUEUE_LINES = 8192;
inline constexpr std::size_t LOG_QUEUE_BYTES = 4 * 1024 * 1024;

void log_line(std::string_view tag, std::string_view text);

// Waits until every queued line is written, at most `timeout` (the console may never drain).
// A stop of the program calls it before the process ends. True when the queue is empty.
bool flush_log(std::chrono::milliseconds timeout = std::chrono::seconds(2));

// A failed start or an ended listener: one line on the error stream, written at once.
void report_error(std::string_view text);

}  // namespace nh3::core
