/*
 * Runs a real mosquitto process for a test, and a libmosquitto client that records what it is
 * sent. The Broker constructor picks the ports, writes the configuration once and calls start().
 * stop(), freeze() and kill_hard() then act on the process through pid_, while folder and ports
 * stay, so a later start() brings back the same broker. In Subscriber, the library's network
 * thread fills messages_ and subscribed_ under lock_, and the test's thread polls them through
 * wait_until().
 */
#include "tests/support/mqtt_broker.hpp"

#include <mosquitto.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace nh3::testsupport {

using namespace std::chrono_literals;

namespace fs = std::filesystem;

namespace {

const char* const MOSQUITTO = "/usr/sbin/mosquitto";
const char* const MOSQUITTO_PASSWD = "/usr/bin/mosquitto_passwd";

// The program's output and error stream both go to the end of `log`.
pid_t spawn(const std::vector<std::string>& args, const fs::path& log) {
    Child child;
    child.argv = args;
    child.env = current_environment();
    child.out = child.err = log;
    // Both streams open the file separately. Appending puts each write at the end, so neither
    // overwrites the other and a restart keeps the earlier log.
    child.append = true;
    return spawn_child(child);
}

// True once the process has ended, whatever its status. It is then collected and leaves no zombie.
bool reaped(pid_t pid, std::chrono::milliseconds timeout) { return wait_child(pid, timeout).has_value(); }

}  // namespace

Broker::Broker(BrokerOptions options) : options_(std::move(options)) {
    port_ = free_tcp_port();
    std::string conf = "listener " + std::to_string(port_) + " 127.0.0.1\n";
    // Started as root, the broker would switch to its own user, who cannot read this folder.
    if (const passwd* me = ::getpwuid(::geteuid())) conf += "user " + std::string(me->pw_name) + "\n";
    // To mosquitto 0 means no limit, so messages waiting for an absent client are not dropped for
    // their number.
    conf += "max_queued_messages 0\nmax_inflight_messages 0\n";
    if (!options_.username.empty()) {
        fs::path pw = dir_.path() / "passwords";
        // Without -c, mosquitto_passwd updates a file that must already exist.
        write_file(pw, "");
        pid_t p = spawn({MOSQUITTO_PASSWD, "-b", pw.string(), options_.username, options_.password},
                        dir_.path() / "passwd.log");
        int status = 0;
        ::waitpid(p, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("mosquitto_passwd failed");
        conf += "allow_anonymous false\npassword_file " + pw.string() + "\n";
    } else {
        conf += "allow_anonymous true\n";
    }
    // With autosave_interval 0 the state is saved when the broker exits in order, so stop() keeps
    // it and kill_hard() loses what came after the last save.
    if (options_.persistence) {
        conf += "persistence true\npersistence_location " + dir_.path().string() + "/\nautosave_interval 0\n";
    }
    if (options_.log_packets) conf += "log_type all\n";
    if (!options_.tls_certificate.empty() && !options_.tls_key.empty()) {
        // The first port is chosen but not yet bound, so the second pick could return it again.
        do tls_port_ = free_tcp_port();
        while (tls_port_ == port_);
        // Certificate and key apply to the listener line above them. Placed earlier, they would
        // turn the plain port into TLS.
        conf += "listener " + std::to_string(tls_port_) + " 127.0.0.1\ncertfile " + options_.tls_certificate.string() +
                "\nkeyfile " + options_.tls_key.string() + "\n";
    }
    write_file(dir_.path() / "mosquitto.conf", conf);
    start();
}

Broker::~Broker() { stop(); }

void Broker::start() {
    if (pid_ > 0) return;
    pid_ = spawn({MOSQUITTO, "-c", (dir_.path() / "mosquitto.conf").string()}, dir_.path() / "broker.log");
    // The broker is up when each port accepts a TCP connection; no TLS handshake is tried.
    // connect_tcp() throws while a port is closed, which here means "try again".
    bool up = wait_until(
        [&] {
            try {
                close_fd(connect_tcp(port_));
                if (tls_port_ > 0) close_fd(connect_tcp(tls_port_));
                return true;
            } catch (const std::exception&) {
                return false;
            }
        },
        10s);
    if (!up) {
        // When the constructor throws, the destructor does not run, so the process must be ended
        // here.
        stop();
        throw std::runtime_error("the broker did not open its port: " + read_file(dir_.path() / "broker.log"));
    }
}

void Broker::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // A frozen broker cannot act on SIGTERM, so after freeze() this waits the full 5 seconds and
    // SIGKILL ends it.
    if (!reaped(pid_, 5s)) {
        ::kill(pid_, SIGKILL);
        reaped(pid_, 5s);
    }
    pid_ = -1;
}

void Broker::freeze() {
    // pid_ is kept, so running() stays true for a frozen broker.
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void Broker::kill_hard() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    reaped(pid_, 5s);
    pid_ = -1;
}

std::string Broker::log() const { return read_file(dir_.path() / "broker.log"); }

Subscriber::Subscriber(int port, std::string filter, std::string client_id, std::string username, std::string password)
    : filter_(std::move(filter)) {
    mosquitto_lib_init();
    bool clean = client_id.empty();
    // A null id makes the library invent one, which it allows only with a clean session. `this`
    // comes back as `self` in the callbacks.
    mosq_ = mosquitto_new(clean ? nullptr : client_id.c_str(), clean, this);
    if (!mosq_) throw std::runtime_error("mosquitto_new failed");
    if (!username.empty()) mosquitto_username_pw_set(mosq_, username.c_str(), password.c_str());
    mosquitto_connect_callback_set(mosq_, on_connect);
    mosquitto_subscribe_callback_set(mosq_, on_subscribe);
    mosquitto_message_callback_set(mosq_, on_message);
    mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
    // This only prepares the connection. The thread started next makes it, with the callbacks
    // already in place.
    mosquitto_connect_async(mosq_, "127.0.0.1", port, 30);
    if (mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) throw std::runtime_error("mosquitto_loop_start failed");
}

Subscriber::~Subscriber() {
    // The order matters: disconnecting lets the network thread end, loop_stop joins it without
    // force, and only then may the client be freed.
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
}

void Subscriber::on_connect(mosquitto* m, void* self, int rc) {
    auto* s = static_cast<Subscriber*>(self);
    // Subscribing at each accepted connection restores the subscription even if a restarted broker
    // has forgotten the session.
    if (rc == 0) mosquitto_subscribe(m, nullptr, s->filter_.c_str(), 1);
}

void Subscriber::on_subscribe(mosquitto*, void* self, int, int, const int*) {
    auto* s = static_cast<Subscriber*>(self);
    std::lock_guard lock(s->lock_);
    // Never set back, so after a reconnect wait_subscribed() returns at once.
    s->subscribed_ = true;
}

void Subscriber::on_message(mosquitto*, void* self, const struct mosquitto_message* m) {
    auto* s = static_cast<Subscriber*>(self);
    Message msg;
    msg.topic = m->topic;
    // Copied by length, since a payload may hold zero bytes and the library frees it after the
    // callback.
    msg.payload.assign(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen));
    msg.retain = m->retain;
    msg.received_at = std::chrono::steady_clock::now();
    std::lock_guard lock(s->lock_);
    s->messages_.push_back(std::move(msg));
}

bool Subscriber::wait_subscribed(std::chrono::milliseconds timeout) const {
    return wait_until(
        [&] {
            std::lock_guard lock(lock_);
            return subscribed_;
        },
        timeout);
}

std::vector<Message> Subscriber::messages() const {
    std::lock_guard lock(lock_);
    return messages_;
}

std::size_t Subscriber::count() const {
    std::lock_guard lock(lock_);
    return messages_.size();
}

bool Subscriber::wait_count(std::size_t n, std::chrono::milliseconds timeout) const {
    // count() takes lock_ itself, so it must not be held here.
    return wait_until([&] { return count() >= n; }, timeout);
}

}  // namespace nh3::testsupport
