#pragma once
// The WebSocket listener: one thread with its own event loop serves every WebSocket
// connection on 0.0.0.0:WS_PORT; each message is one reading handed to the intake.
#include <cstddef>
#include <string_view>

namespace nh3::intake {

// Body of the WebSocket thread. Returns only when the listener cannot be opened, after an
// error report on the error stream.
void ws_server_thread();

// Largest message a board may send; a larger one ends its connection.
inline constexpr std::size_t WS_MAX_MESSAGE = 1 << 20;

// Value shown after "hdr=" when the request carries no X-Device-Id header.
inline constexpr std::string_view WS_NO_HEADER = "ESP32_???";

}  // namespace nh3::intake
