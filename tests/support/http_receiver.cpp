/*
 * Runs one thread that accepts connections in turn, reads a single request from each, records its
 * body and arrival time, and answers 200. The two lists are shared with the test's thread under
 * lock_, and stop_ tells the thread to finish. They survive stop() and start(), so counts go on
 * across a restart. start() and stop() change listener_ and thread_ without the lock and belong on
 * one thread.
 */
#include "tests/support/http_receiver.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "tests/support/station.hpp"

namespace nh3::testsupport {

namespace {

int listen_on(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Lets a restart bind the same port while old connections still linger in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        throw std::runtime_error(std::string("receiver cannot listen: ") + std::strerror(errno));
    }
    return fd;
}

// Reads one request (headers, then Content-Length bytes); its body, or nothing when cut short.
bool read_request(int fd, std::string& body) {
    std::string data;
    char buf[4096];
    std::size_t header_end = std::string::npos;
    std::size_t length = 0;
    // Bounds a request to 1000 reads of at most 4096 bytes, each waited for up to 5 seconds.
    for (int reads = 0; reads < 1000; ++reads) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) return false;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        data.append(buf, static_cast<std::size_t>(n));
        // The head is parsed once, when its end arrives. Without a Content-Length the length stays
        // 0 and the request is whole at once.
        if (header_end == std::string::npos) {
            header_end = data.find("\r\n\r\n");
            if (header_end == std::string::npos) continue;
            std::string head = data.substr(0, header_end);
            for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            auto at = head.find("content-length:");
            if (at != std::string::npos) length = std::stoul(head.substr(at + 15));
        }
        // With the head ending at 100 and a length of 20, the request is whole at 124 bytes.
        if (data.size() >= header_end + 4 + length) {
            body = data.substr(header_end + 4, length);
            return true;
        }
    }
    return false;
}

}  // namespace

HttpReceiver::HttpReceiver() : port_(free_tcp_port()) { start(); }

HttpReceiver::~HttpReceiver() { stop(); }

std::string HttpReceiver::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpReceiver::start() {
    // A second start() does nothing, as does a second stop(), so the destructor may follow an
    // explicit stop().
    if (listener_ >= 0) return;
    listener_ = listen_on(port_);
    stop_ = false;
    thread_ = std::thread([this, fd = listener_] { serve(fd); });
}

void HttpReceiver::stop() {
    if (listener_ < 0) return;
    stop_ = true;
    // The join comes before the close so that the thread cannot poll a descriptor that is closed
    // or already reused.
    thread_.join();
    ::close(listener_);
    listener_ = -1;
}

void HttpReceiver::serve(int listener) {
    while (!stop_.load()) {
        pollfd p{listener, POLLIN, 0};
        // Waking every 100 ms lets an idle thread notice stop_.
        if (::poll(&p, 1, 100) <= 0) continue;
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::string body;
        if (read_request(fd, body)) {
            {
                // The body is recorded before the answer goes out, so a sender that has its 200
                // finds it in bodies(). The lock is released before the send.
                std::lock_guard lock(lock_);
                bodies_.push_back(body);
                arrivals_.push_back(std::chrono::steady_clock::now());
            }
            const char* answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            send_all(fd, answer);
        }
        ::close(fd);
    }
}

std::vector<std::string> HttpReceiver::bodies() const {
    std::lock_guard lock(lock_);
    return bodies_;
}

std::vector<std::chrono::steady_clock::time_point> HttpReceiver::arrivals() const {
    std::lock_guard lock(lock_);
    return arrivals_;
}

bool HttpReceiver::wait_count(std::size_t n, std::chrono::milliseconds timeout) const {
    return wait_until([&] { return bodies().size() >= n; }, timeout);
}

}  // namespace nh3::testsupport
