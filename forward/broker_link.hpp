#pragma once
// The byte stream to the broker: a non-blocking TCP connection, with TLS when asked. What is
// queued goes out with as few writes as the socket allows (one for everything queued, usually),
// and what has arrived is taken in one read of up to 64 KiB.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace nh3::forward {

class BrokerLink {
public:
    BrokerLink();
    ~BrokerLink();
    BrokerLink(const BrokerLink&) = delete;
    BrokerLink& operator=(const BrokerLink&) = delete;

    // Starts connecting; a failure reason (for the log) when it cannot even start.
    std::optional<std::string> open(const std::string& host, int port, bool tls);
    void close();
    bool is_open() const { return fd_ >= 0; }

    // Whether the connection (TCP, then TLS) is up and bytes may flow.
    bool established() const { return state_ == State::up; }
    // Carries the connection on after poll said it may: a failure reason when it failed.
    std::optional<std::string> advance();

    int fd() const { return fd_; }
    // The poll events this link waits for now.
    short wanted_events() const;

    std::string& out() { return out_; }  // bytes waiting to go; append to send
    bool has_output() const { return sent_ < out_.size(); }
    // Writes what is queued; a failure reason when the connection broke.
    std::optional<std::string> flush();
    // Appends what has arrived to `in`; a failure reason when the connection broke or closed.
    std::optional<std::string> receive(std::string& in);

private:
    enum class State { closed, connecting, handshaking, up };
    std::optional<std::string> start_tls();
    std::optional<std::string> handshake();

    int fd_ = -1;
    State state_ = State::closed;
    std::string host_;
    bool tls_ = false;
    struct Tls;
    std::unique_ptr<Tls> ssl_;
    bool want_write_ = false;  // TLS needs the socket writable before it goes on
    std::string out_;
    std::size_t sent_ = 0;
};

}  // namespace nh3::forward
