/*
 * Speaks HTTP/1.1 over a blocking socket: request() builds the text, raw() sends it and
 * read_reply() parses one answer. Received bytes that lie beyond that answer stay in pending_ and
 * begin the next one, so each answer must be taken whole before the next request. When the
 * connection ends or the socket times out, the caller gets what came so far, with `complete`
 * false. The one-shot helpers open a connection for each call.
 */
#include "tests/support/http_client.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "tests/support/station.hpp"

namespace nh3::testsupport {

namespace {
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
}  // namespace

// Keys are stored in lower case, so the name matches in any case. A missing header and an empty
// one both give an empty string.
std::string HttpReply::header(const std::string& name) const {
    auto it = headers.find(lower(name));
    return it == headers.end() ? std::string() : it->second;
}

nlohmann::json HttpReply::json() const { return nlohmann::json::parse(body, nullptr, false); }

HttpConnection::HttpConnection(int port, std::chrono::milliseconds timeout) : port_(port) {
    fd_ = connect_tcp(port);
    timeval tv{};
    // Whole seconds and the rest in microseconds: 1500 ms becomes 1 s and 500000 us.
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

HttpConnection::~HttpConnection() {
    if (fd_ >= 0) ::close(fd_);
}

HttpReply HttpConnection::request(std::string_view method, std::string_view target, std::string_view body,
                                  const HeaderList& headers) {
    // Only the header's side is lowered, so `name` has to be passed in lower case.
    auto given = [&](std::string_view name) {
        return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return lower(h.first) == name; });
    };
    std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    if (!given("host")) req += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    // A POST without a body still states a length of 0, while a GET without one sends no length.
    if (!given("content-length") && (!body.empty() || method == "POST")) {
        req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    for (const auto& [name, value] : headers) req += name + ": " + value + "\r\n";
    req += "\r\n";
    req += body;
    return raw(req, method == "HEAD");
}

HttpReply HttpConnection::raw(std::string_view bytes, bool head_request) {
    while (!bytes.empty()) {
        // With MSG_NOSIGNAL, a connection the server has closed gives an error here instead of a
        // SIGPIPE that would end the test process.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) break;  // the server may refuse a request before reading all of it
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return read_reply(head_request);
}

bool HttpConnection::closed_by_server() {
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    // Zero means the end of the stream. A receive timeout gives -1, so a connection that is merely
    // quiet counts as open, after waiting out the timeout.
    return n == 0;
}

HttpReply HttpConnection::read_reply(bool head_request) {
    HttpReply reply;
    auto fill = [&]() {
        char buf[65536];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        pending_.append(buf, static_cast<std::size_t>(n));
        return true;
    };
    std::size_t head_end;
    // An earlier read may already have brought this head, so pending_ is searched before the
    // socket is read.
    while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) {
        if (!fill()) return reply;
    }
    std::string head = pending_.substr(0, head_end);
    pending_.erase(0, head_end + 4);

    std::size_t line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    // In "HTTP/1.1 200 OK" the code starts at offset 9, so 12 characters are the least that hold
    // it. A shorter line leaves the status 0.
    if (status_line.size() >= 12) reply.status = std::stoi(status_line.substr(9, 3));
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        std::size_t end = head.find("\r\n", pos);
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(pos, end - pos);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            // For a value of spaces only, the search gives npos and the erase empties the value. A
            // repeated header keeps its last value.
            value.erase(0, value.find_first_not_of(' '));
            reply.headers[lower(line.substr(0, colon))] = value;
        }
        pos = end + 2;
    }
    // 100 is an interim answer; the final one follows on the same connection.
    if (reply.status == 100) return read_reply(head_request);

    if (auto it = reply.headers.find("transfer-encoding");
        it != reply.headers.end() && lower(it->second) == "chunked" && !head_request) {
        // Chunks joined; a body cut before its last chunk is answered as far as it came, and
        // `complete` stays false.
        for (;;) {
            std::size_t size_end;
            while ((size_end = pending_.find("\r\n")) == std::string::npos) {
                if (!fill()) return reply;
            }
            // The size is hexadecimal, and stoul stops at the first character that is no digit.
            // For "1a" it is 26, so the loop below waits for 2 + 2 + 26 + 2 = 32 bytes: size line,
            // its line end, data and closing line end.
            const std::size_t size = std::stoul(pending_.substr(0, size_end), nullptr, 16);
            while (pending_.size() < size_end + 2 + size + 2) {
                if (!fill()) return reply;
            }
            reply.body.append(pending_, size_end + 2, size);
            pending_.erase(0, size_end + 2 + size + 2);
            if (size == 0) break;  // the last chunk (no trailer fields are sent)
        }
        reply.complete = true;
        return reply;
    }
    std::size_t length = 0;
    if (auto it = reply.headers.find("content-length"); it != reply.headers.end()) length = std::stoul(it->second);
    // These answers have no body even when they carry a Content-Length, and waiting for one would
    // last until the timeout.
    if (head_request || reply.status == 204 || reply.status == 304) length = 0;
    while (pending_.size() < length) {
        if (!fill()) break;
    }
    reply.body = pending_.substr(0, std::min(length, pending_.size()));
    // Only the body is removed; what follows it belongs to the next answer.
    pending_.erase(0, reply.body.size());
    reply.complete = reply.body.size() == length;
    return reply;
}

HttpReply http_request(int port, std::string_view method, std::string_view target, std::string_view body,
                       const HeaderList& headers) {
    HttpConnection conn(port);
    HeaderList all = headers;
    all.emplace_back("Connection", "close");
    return conn.request(method, target, body, all);
}

HttpReply call_handler(int port, std::string_view name, const nlohmann::json& inputs) {
    return http_request(port, "POST", "/_handler/" + std::string(name), nlohmann::json{{"inputs", inputs}}.dump(),
                        {{"Content-Type", "application/json"}});
}

}  // namespace nh3::testsupport
