#pragma once

namespace nh3::app {

// Starts the discovery, TCP and WebSocket listener threads (background threads that end with
// the process) and prints the [BROKER] line. Returns at once.
void start_network_threads();

}  // namespace nh3::app
