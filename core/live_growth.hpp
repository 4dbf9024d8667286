#pragma once
// "A live file grew": the intake says so after each append, and the follower of the live files
// waits for it, so nothing looks at the files on a timer. Names poked while the follower was busy
// are handed over once, together, at its next wait.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace nh3::core {

// After an append (or an attempt) to the live file of that name in the data folder.
void live_file_grew(std::string_view file_name);

// Waits until some live file grew or wake_live_growth_waiter() was called, at most `timeout`,
// and takes the names poked since the last call, each once. One waiter at a time.
std::vector<std::string> wait_live_growth(std::chrono::milliseconds timeout);

// Ends the current wait at once (the follower stopping).
void wake_live_growth_waiter();

// Before the intake's first append to a live file in this process, which may close a torn last
// row: the follower reads the file as it stands first, on the caller's thread. A torn row read
// only after its quote was closed would take every row after it into its field; read before, it
// is a bad row up to its first line end, and the rows after it stay rows.
void live_file_first_append(std::string_view file_name);
// Set by the follower; nothing is called while it is unset.
void on_live_file_first_append(void (*hook)(std::string_view file_name));

}  // namespace nh3::core
