#pragma once
// Opening the operator's browser on the dashboard, once, shortly after start.

namespace nh3::core {

// Asks the desktop to open http://127.0.0.1:PORT/ and ignores every failure.
void _open();

// Calls _open once, 1.0 s from now, on a background thread.
void arm_browser_timer();

}  // namespace nh3::core
