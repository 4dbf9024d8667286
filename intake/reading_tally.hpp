#pragma once
// A console fit for a service: with NH3_LOG_READINGS=0 the readings are counted per listener and
// board, and one line per board is printed each minute ("[TCP] ESP32_X: 600 lectures en 60 s")
// instead of one line per reading.
#include <chrono>
#include <string_view>

namespace nh3::intake {

inline constexpr std::chrono::seconds TALLY_PERIOD{60};

// Counts one reading of `device` taken in by the listener `tag` ("TCP", "WS"). Nothing when
// every reading has its own line.
void tally_reading(std::string_view tag, std::string_view device);

// Prints the tally every TALLY_PERIOD, one line per listener and board that took readings in that
// time, and once more at the stop for the part of a period that is left. Started with the
// listeners when readings are not logged one by one.
void start_reading_tally();

}  // namespace nh3::intake
