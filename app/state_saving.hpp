#pragma once
// The boards' derived state saved in the background every NH3_STATE_SAVE_S seconds and once more
// at the orderly stop (access/live_tail.hpp, save_live_states), so a start reads only what was appended
// since. A save copies a state under its file's lock and writes it outside of it: neither the
// intake nor the page waits for the disk.
namespace nh3::app {

// Starts the saving thread and hooks the last save into the orderly stop, after the intake's
// last writes. Call once, after the intake starts.
void start_state_saving();
// Ends the saving thread (tests).
void stop_state_saving();

}  // namespace nh3::app
