#pragma once
// Test helpers: temporary folders, free ports, small socket clients, and the real station
// program run as a child process from a folder of its own.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nh3::testsupport {

// A fresh folder under the system's temporary folder, removed with its content at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A port that was free on 127.0.0.1 a moment ago, and that no other thread or process of the tests
// was handed.
int free_tcp_port();
int free_udp_port();

// Polls `done` every 10 ms until it holds or the time is up; returns its last answer.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(5));

std::string read_file(const std::filesystem::path& file);
void write_file(const std::filesystem::path& file, std::string_view text);

// Plain blocking sockets on 127.0.0.1; each throws std::runtime_error on failure.
int connect_tcp(int port);
// A TCP connection to 127.0.0.1:port from the given loopback address (127.0.0.2 ...), with send
// and receive time-outs of 3 s; -1 when it cannot be made.
int connect_from(const char* source, int port);
void send_all(int fd, std::string_view bytes);
void close_fd(int fd);
// One datagram to the port and the reply, or nothing within the time-out.
std::optional<std::string> udp_exchange(int port, std::string_view payload,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(1));

// This process's environment, by name.
std::map<std::string, std::string> current_environment();

// A program to start as a child: standard input from /dev/null, its output and error stream into
// files (one file may take both).
struct Child {
    std::vector<std::string> argv;           // argv[0]: the program's path
    std::map<std::string, std::string> env;  // its whole environment
    std::filesystem::path out, err;
    bool append = false;        // add to the files instead of starting them afresh
    std::filesystem::path dir;  // its working folder; empty: this process's
};
// Starts it; throws std::runtime_error ("cannot start <program>: <reason>") when it cannot.
pid_t spawn_child(const Child& child);

// The child's exit status (128 + the signal's number when a signal ended it) once it has ended
// and been reaped, within `timeout`; nothing while it still runs.
std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds timeout);

struct Ports {
    int dash = 0;
    int ws = 0;
    int tcp = 0;
    int disc = 0;
    static Ports pick();  // four free ports
};

// The built station program, copied alone into a temporary folder and started there with all
// four port variables set, PATH pointing at an empty folder (so no browser is launched) and the
// given extra variables. Its standard output and error stream go to files. Stopped by its
// process id at the end.
// How the program is started, beyond its ports and environment.
struct Launch {
    // Run through another program: {"/usr/bin/prlimit", "--nofile=1024:1024"} runs
    // "prlimit --nofile=1024:1024 <station>", which then becomes the station.
    std::vector<std::string> through;
    // Standard output into this file instead of stdout.txt (a pipe nobody reads, for instance).
    std::filesystem::path stdout_to;
};

class Station {
public:
    explicit Station(Ports ports = Ports::pick(), std::map<std::string, std::string> env = {},
                     bool set_default_ports = true,
                     const std::function<void(const std::filesystem::path& folder)>& before_start = {},
                     const Launch& launch = {});
    ~Station();
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    const Ports& ports() const { return ports_; }
    const std::filesystem::path& dir() const { return dir_.path(); }
    std::filesystem::path data_dir() const { return dir_.path() / "data"; }
    std::filesystem::path live_file(std::string_view id) const;
    pid_t pid() const { return pid_; }

    std::string out() const;  // standard output so far
    std::string err() const;  // error stream so far
    bool wait_for_out(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    bool wait_for_err(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // Waits for the process to end by itself; its exit status, or nothing when still running.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Waits until the dashboard, TCP and discovery listeners report they are open.
    bool wait_ready(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits until the dashboard takes a connection (its port is bound once the start lines are out).
    bool wait_dashboard(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits until the WebSocket listener reports it is open (it reports only once it listens).
    bool wait_ws_ready(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    void stop();
    // Ends the process at once (SIGKILL), as a crash or a power cut would.
    void kill_hard();
    // Starts the program again in the same folder (same data), with these variables changed
    // (an empty value unsets one); the output files start afresh.
    void restart(const std::map<std::string, std::string>& changes = {});

private:
    void spawn();
    Launch launch_;
    TempDir dir_;
    Ports ports_;
    std::map<std::string, std::string> vars_;
    pid_t pid_ = -1;
    bool exited_ = false;
};

}  // namespace nh3::testsupport
