#pragma once
// The orderly stop on SIGINT or SIGTERM: the listeners stop taking connections, writes in
// progress end whole, "[APP] arrêt" is printed and the process exits with status 0. Each
// subsystem hooks its own part in when it starts.
#include <functional>

namespace nh3::core {

enum class StopStage {
    close_listeners,  // no new connection, datagram or page request is taken
    finish_writes,    // wait for the appends in progress and keep new ones from starting
    flush_output,     // after the last line: what is still buffered reaches its file or console
};

// Adds an action to a stage; a stage's actions run in the order they were added. Thread-safe.
// An action of finish_writes may keep a lock for good: the process ends right after.
void at_stop(StopStage stage, std::function<void()> action);

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread started after it, and
// starts the thread that waits for them and then stops the station. Call first in main, before
// any other thread exists.
void install_stop_signals();

// Whether the stop has begun: a listener whose socket fails then ends quietly.
bool stopping();

// Runs the stages in order, prints "[APP] arrêt" between finish_writes and flush_output, and
// ends the process with `status`. Only the first call does this; later calls wait for the end.
[[noreturn]] void stop_station(int status = 0);

}  // namespace nh3::core
