#include "core/browser.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/settings.hpp"

extern char** environ;

namespace core {

void _open() {
    std::string url = "http://127.0.0.1:" + std::to_string(PORT) + "/";
    // The desktop's opener, started directly (no shell between the address and the system).
    char opener[] = "xdg-open";
    char* argv[] = {opener, url.data(), nullptr};
    // Its own chatter stays off the station's console.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, opener, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return;
    int status = 0;
    waitpid(pid, &status, 0);
}

void arm_browser_timer() {
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        _open();
    }).detach();
}

}  // namespace core
