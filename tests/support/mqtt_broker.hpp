#pragma once
// A real MQTT broker (Debian's mosquitto) for tests: started on 127.0.0.1 and a free port from a
// configuration file of its own, stopped by its process id. And a subscriber that keeps every
// message it receives.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/station.hpp"

struct mosquitto;
struct mosquitto_message;

namespace nh3::testsupport {

struct BrokerOptions {
    std::string username;  // set: anonymous clients are refused, this user's password is `password`
    std::string password;
    bool persistence = false;  // sessions and queued messages survive a restart of the broker
    bool log_packets = false;  // its log names every packet it receives
    // Both set: a second listener, on tls_port(), speaks TLS with this certificate and key.
    std::filesystem::path tls_certificate;
    std::filesystem::path tls_key;
};

class Broker {
public:
    explicit Broker(BrokerOptions options = {});
    ~Broker();
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    int port() const { return port_; }
    int tls_port() const { return tls_port_; }
    std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }
    void start();  // on the same port and with the same state as before
    void stop();   // SIGTERM, then SIGKILL if it lingers; a persistent broker saves its state
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    void freeze();            // SIGSTOP: connections stay open, nothing is answered
    void kill_hard();         // SIGKILL: whatever it had not acknowledged is gone
    std::string log() const;  // its log so far, over every start

private:
    TempDir dir_;
    BrokerOptions options_;
    int port_ = 0;
    int tls_port_ = 0;
    pid_t pid_ = -1;
};

struct Message {
    std::string topic;
    std::string payload;
    bool retain = false;
    std::chrono::steady_clock::time_point received_at;
};

// Subscribes to `filter` with QoS 1 and keeps every message. With a fixed `client_id` its session
// is persistent (clean session off): messages published while it is away wait for it on the broker.
class Subscriber {
public:
    Subscriber(int port, std::string filter, std::string client_id = {}, std::string username = {},
               std::string password = {});
    ~Subscriber();
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    bool wait_subscribed(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    std::vector<Message> messages() const;
    std::size_t count() const;
    bool wait_count(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    static void on_connect(mosquitto*, void*, int);
    static void on_subscribe(mosquitto*, void*, int, int, const int*);
    static void on_message(mosquitto*, void*, const struct mosquitto_message*);
    std::string filter_;
    mosquitto* mosq_ = nullptr;
    mutable std::mutex lock_;
    std::vector<Message> messages_;
    bool subscribed_ = false;
};

}  // namespace nh3::testsupport
