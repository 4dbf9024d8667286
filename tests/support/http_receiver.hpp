#pragma once
// A small HTTP receiver for tests on 127.0.0.1 and a free port: it answers every request 200 and
// keeps each request's body, in the order they came. Stopped, its port refuses connections (a
// receiver that is down); started again on the same port.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nh3::testsupport {

class HttpReceiver {
public:
    HttpReceiver();
    ~HttpReceiver();
    HttpReceiver(const HttpReceiver&) = delete;
    HttpReceiver& operator=(const HttpReceiver&) = delete;

    std::string url(const std::string& path = "/hook") const;
    void start();
    void stop();
    std::vector<std::string> bodies() const;
    // When each body was read whole, in the same order.
    std::vector<std::chrono::steady_clock::time_point> arrivals() const;
    bool wait_count(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    void serve(int listener);
    int port_ = 0;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex lock_;
    std::vector<std::string> bodies_;
    std::vector<std::chrono::steady_clock::time_point> arrivals_;
};

}  // namespace nh3::testsupport
