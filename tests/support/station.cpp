/*
 * Runs the station program as a child process and gives tests the means to talk to it. A Station
 * copies the binary into its own temporary folder, builds an environment and hands both to
 * spawn_child; the child's output goes to files, and the waiting methods poll those files or the
 * dashboard port through wait_until. pid_ and exited_ tie the process methods together: a pid may
 * be signalled or waited for only until wait_child has reaped it. Ports are chosen before the
 * start, so a test waits for readiness before it connects.
 */
#include "tests/support/station.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace nh3::testsupport {

using namespace std::chrono_literals;

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "nh3-test-XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, so it needs a writable, zero-terminated
    // buffer rather than the string's constant text.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = fs::path(buf.data());
}

TempDir::~TempDir() {
    // The error code overload keeps a failed removal from throwing out of a destructor, which
    // would end the test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

namespace {
// Whether a port of this type can be bound on every interface, as the station binds it.
bool can_bind(int type, int port) {
    // The socket is bound but does not listen or connect, so closing it leaves the port free for
    // the station to bind a moment later.
    int fd = ::socket(AF_INET, type, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// Whether this process may have the port: a lock on a file named after it, held for the rest of
// the process's life. Stations started side by side (threads of one test, test programs run at
// once) pick ports before any of them binds, so a bind check alone can hand one port twice; the
// lock cannot be taken twice, and it goes with the process however that ends.
bool reserve(int port) {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / "nh3-test-ports";
        std::error_code ec;
        fs::create_directories(d, ec);
        return d;
    }();
    const std::string file = (dir / (std::to_string(port) + ".lock")).string();
    // A flock lock belongs to the open file description, which a child would share. Without
    // O_CLOEXEC a started program would keep the port reserved after this process had ended.
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return true;  // no lock to be had: the bind check alone, as before
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    return true;  // the descriptor stays open: closing it would let the lock go
}

// A port below the kernel's ephemeral range (32768 and up here): the ports the kernel hands to
// client sockets (a test's hundreds of idle connections, a broker client) never take it between
// this choice and the station's bind.
int free_port(int type) {
    // One generator per thread, because a shared one would need a lock; each is seeded on its own,
    // so threads are unlikely to try the same ports in the same order.
    thread_local std::mt19937 pick{std::random_device{}()};
    std::uniform_int_distribution<int> port_in(20000, 32000);
    for (int attempt = 0; attempt < 200; ++attempt) {
        int port = port_in(pick);
        // The bind check comes first because a reservation lasts as long as the process: asking
        // for the lock first would use up ports that turn out to be taken.
        if (can_bind(type, port) && reserve(port)) return port;
    }
    throw std::runtime_error("no free port between 20000 and 32000");
}
}  // namespace

int free_tcp_port() { return free_port(SOCK_STREAM); }
int free_udp_port() { return free_port(SOCK_DGRAM); }

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (done()) return true;
        // Asks once more at the deadline, so a condition that came true since the last check still
        // counts. Even a zero timeout therefore calls done twice when the first answer is false.
        if (std::chrono::steady_clock::now() >= deadline) return done();
        std::this_thread::sleep_for(10ms);
    }
}

// A file that cannot be opened reads as empty text, so polling for output before the file exists
// simply finds no match.
std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& file, std::string_view text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

int connect_tcp(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("connect failed: " + std::string(std::strerror(errno)));
    }
    return fd;
}

int connect_from(const char* source, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // On Linux the send time-out also bounds connect, so it has to be set before the call below.
    timeval tv{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The port stays 0, which lets the kernel choose the source port; only the address is fixed,
    // and bind must come before connect for it to take effect.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    remote.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a connection closed by the peer into an EPIPE error, thrown below; a
        // SIGPIPE would end the whole test program. On a socket from connect_from, a send that
        // times out is thrown too.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("send failed: " + std::string(std::strerror(errno)));
        }
        // send may take only part of the bytes: of 1000 with 600 taken, the next round sends the
        // remaining 400.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void close_fd(int fd) { ::close(fd); }

std::optional<std::string> udp_exchange(int port, std::string_view payload, std::chrono::milliseconds timeout) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    timeval tv{};
    // Splits milliseconds into seconds and microseconds: 1500 ms gives 1 s and 500000 µs. The
    // timeout must be at least 1 ms, since an all-zero timeval means waiting without limit.
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    char buf[2048];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ::close(fd);
    // An empty reply datagram gives n == 0 and so an empty string, distinct from no reply. A reply
    // longer than the buffer is cut to 2048 bytes.
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
}

Ports Ports::pick() {
    Ports p;
    p.dash = free_tcp_port();
    // The reservation already keeps one port from being handed out twice; these comparisons matter
    // when no lock file could be opened. The UDP port needs none, as UDP and TCP ports are
    // separate.
    do p.ws = free_tcp_port();
    while (p.ws == p.dash);
    do p.tcp = free_tcp_port();
    while (p.tcp == p.dash || p.tcp == p.ws);
    p.disc = free_udp_port();
    return p;
}

std::map<std::string, std::string> current_environment() {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string kv(*e);
        // Only the first '=' separates name from value, so "A=b=c" gives A the value "b=c".
        auto eq = kv.find('=');
        if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    return vars;
}

pid_t spawn_child(const Child& child) {
    std::vector<std::string> env_text;
    for (const auto& [k, v] : child.env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    // Pointers are taken only once env_text is complete: growing the vector moves its strings, and
    // short ones hold their text inside themselves. Both vectors must outlive the posix_spawn
    // calls.
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = child.argv;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    const int output = O_WRONLY | O_CREAT | (child.append ? O_APPEND : O_TRUNC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, child.out.c_str(), output, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, child.err.c_str(), output, 0644);
    // File actions run in the order added, so relative output paths are resolved in this process's
    // folder, while a relative program path is resolved in child.dir, because the exec comes last.
    if (!child.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, child.dir.c_str());
    pid_t pid = -1;
    // posix_spawn does not search PATH, so args[0] must be a path. It returns the error number
    // itself rather than setting errno.
    int rc = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
    // A program copied a moment ago is still open for writing in any child that another thread
    // started meanwhile, until that child's own exec: tried again for a short while.
    for (int tries = 0; rc == ETXTBSY && tries < 100; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        rc = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
    }
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
    return pid;
}

std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds timeout) {
    int status = 0;
    std::optional<int> result;
    wait_until(
        [&] {
            // waitpid gives 0 while the child runs and -1 for a pid that is no longer its child,
            // so asking again for a reaped child uses up the whole timeout and gives nothing.
            if (::waitpid(pid, &status, WNOHANG) != pid) return false;
            // Signals are reported as a shell does: SIGKILL (9) gives 137 and SIGTERM (15) gives
            // 143.
            result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return true;
        },
        timeout);
    return result;
}

namespace {

// Copies the program with descriptors closed at exec: a program started by another thread
// meanwhile must not keep the copy open for writing, which would stop it from running.
void copy_program(const fs::path& from, const fs::path& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw std::runtime_error("cannot read " + from.string() + ": " + std::strerror(errno));
    // O_EXCL makes the copy fail if the target exists, instead of writing over it.
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    if (out < 0) {
        ::close(in);
        throw std::runtime_error("cannot write " + to.string() + ": " + std::strerror(errno));
    }
    char buf[1 << 16];
    bool ok = true;
    // Reads until end of file. An interrupted call is tried again; another error clears ok, which
    // ends both loops and leads to the throw after the descriptors are closed.
    for (ssize_t n; ok && (n = ::read(in, buf, sizeof buf)) != 0;) {
        if (n < 0) {
            ok = errno == EINTR;
            continue;
        }
        for (ssize_t done = 0; ok && done < n;) {
            // write may take less than asked: with 65536 bytes read and 40000 written, the next
            // call writes 25536 from offset 40000.
            const ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                ok = errno == EINTR;
            } else {
                done += w;
            }
        }
    }
    ::close(in);
    // close is called first so that it runs even after a failed copy, and its result counts
    // because some write errors are reported only there.
    if (::close(out) != 0 || !ok) throw std::runtime_error("cannot copy " + from.string() + " to " + to.string());
}

}  // namespace

Station::Station(Ports ports, std::map<std::string, std::string> env, bool set_default_ports,
                 const std::function<void(const fs::path& folder)>& before_start, const Launch& launch)
    : ports_(ports) {
    fs::path exe = dir_.path() / "nh3-station";
    copy_program(NH3_STATION_BIN, exe);
    fs::create_directories(dir_.path() / "empty-path");
    // Files the program must find when it starts (its data folder is "data" in this folder).
    if (before_start) before_start(dir_.path());

    // Starts from the tester's environment but drops the station's own settings, so a variable set
    // in the shell cannot change a test. With set_default_ports false, the ports stay unset unless
    // env names them.
    std::map<std::string, std::string> vars = current_environment();
    for (const char* name : {"DASH_PORT", "WS_PORT", "TCP_PORT", "DISC_PORT"}) vars.erase(name);
    for (const char* name : {"MQTT_URL", "MQTT_USERNAME", "MQTT_PASSWORD", "MQTT_TOPIC", "STATION_ID", "MQTT_FROM"})
        vars.erase(name);
    if (set_default_ports) {
        vars["DASH_PORT"] = std::to_string(ports.dash);
        vars["WS_PORT"] = std::to_string(ports.ws);
        vars["TCP_PORT"] = std::to_string(ports.tcp);
        vars["DISC_PORT"] = std::to_string(ports.disc);
    }
    vars["PATH"] = (dir_.path() / "empty-path").string();
    // Applied last, so env can replace even PATH and the ports. The waiting methods still use
    // ports_, so a port replaced here must match it.
    for (auto& [k, v] : env) vars[k] = v;

    vars_ = std::move(vars);
    launch_ = launch;
    spawn();
}

void Station::spawn() {
    Child child;
    // The wrapper's words come first and the station's path is the last argument. pid_ is the
    // wrapper's pid, so the wrapper must exec the station for signals to reach it.
    child.argv = launch_.through;
    child.argv.push_back((dir_.path() / "nh3-station").string());
    child.env = vars_;
    child.out = launch_.stdout_to.empty() ? dir_.path() / "stdout.txt" : launch_.stdout_to;
    child.err = dir_.path() / "stderr.txt";
    child.dir = dir_.path();
    pid_ = spawn_child(child);
}

// Runs before the members are destroyed, so the process is stopped before dir_ removes its folder.
Station::~Station() { stop(); }

void Station::stop() {
    // An already reaped pid may belong to another process by now, so it must not be signalled.
    // This also makes repeated calls harmless.
    if (pid_ <= 0 || exited_) return;
    ::kill(pid_, SIGTERM);
    if (!wait_exit(2s)) {
        ::kill(pid_, SIGKILL);
        wait_exit(2s);
    }
}

void Station::kill_hard() {
    if (pid_ <= 0 || exited_) return;
    ::kill(pid_, SIGKILL);
    wait_exit(5s);
}

void Station::restart(const std::map<std::string, std::string>& changes) {
    stop();
    for (auto& [k, v] : changes) {
        if (v.empty()) {
            vars_.erase(k);
        } else {
            vars_[k] = v;
        }
    }
    // Must be cleared for the new process, or stop and wait_exit would take it for the ended one
    // and return at once.
    exited_ = false;
    spawn();
}

fs::path Station::live_file(std::string_view id) const { return data_dir() / ("live_" + std::string(id) + ".csv"); }

std::string Station::out() const { return read_file(dir_.path() / "stdout.txt"); }
std::string Station::err() const { return read_file(dir_.path() / "stderr.txt"); }

bool Station::wait_for_out(std::string_view text, std::chrono::milliseconds timeout) const {
    // Each poll reads the whole file again, so text printed at any time since the last start
    // matches, including before this call.
    return wait_until([&] { return out().find(text) != std::string::npos; }, timeout);
}

bool Station::wait_for_err(std::string_view text, std::chrono::milliseconds timeout) const {
    return wait_until([&] { return err().find(text) != std::string::npos; }, timeout);
}

std::optional<int> Station::wait_exit(std::chrono::milliseconds timeout) {
    // The exit status is given out once: after stop, kill_hard or an earlier successful wait, this
    // returns nothing straight away.
    if (exited_) return std::nullopt;
    std::optional<int> result = wait_child(pid_, timeout);
    if (result) exited_ = true;
    return result;
}

bool Station::wait_ready(std::chrono::milliseconds timeout) const {
    // The three waits run one after the other, each with the full timeout, so the default 10 s can
    // add up to about 30 s.
    return wait_for_out("[TCP] listening on", timeout) && wait_for_out("[UDP] listening on", timeout) &&
           wait_dashboard(timeout);
}

bool Station::wait_dashboard(std::chrono::milliseconds timeout) const {
    return wait_until(
        [&] {
            try {
                // A refused connection throws and counts as not ready yet. The successful probe is
                // closed at once, so the station sees one short connection that sends nothing.
                int fd = connect_tcp(ports_.dash);
                close_fd(fd);
                return true;
            } catch (const std::exception&) {
                return false;
            }
        },
        timeout);
}

bool Station::wait_ws_ready(std::chrono::milliseconds timeout) const {
    // The newline ends the port number, so waiting for 3000 is not satisfied by a line for 30001.
    return wait_for_out("[WS] listening on 0.0.0.0:" + std::to_string(ports_.ws) + "\n", timeout);
}

}  // namespace nh3::testsupport
