#include "core/browser.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/settings.hpp"

extern char** environ;

namespace nh3::core {

void _open() {
    std::string url = "http://127.0.0.1:" + std::to_string(settings().PORT) + "/";
    // The desktop's opener, started directly (no shell between the address and the system).
    char opener[] = "xdg-open";
    char* argv[] = {opener, url.data(), nullptr};
    // Its own chatter stays off the station's console.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The station blocks its stop signals in every thread; the opener gets the usual ones back.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, opener, &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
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

}  // namespace nh3::core
