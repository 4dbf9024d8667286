#pragma once
// A small HTTP/1.1 client for tests against the station's dashboard on 127.0.0.1: one
// connection that can carry several requests (keep-alive), and one-shot helpers.
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace nh3::testsupport {

struct HttpReply {
    int status = 0;                              // 0 when no answer came
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;                            // as sent (still compressed if it was; chunks joined)
    bool complete = false;                       // the whole body came
    std::string header(const std::string& name) const;
    nlohmann::json json() const;  // the body parsed; discarded value if not JSON
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One TCP connection to 127.0.0.1:port. Throws std::runtime_error when it cannot connect.
class HttpConnection {
public:
    explicit HttpConnection(int port, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    // Sends one request and reads its answer (Content-Length or chunked framing). "Host" defaults to
    // 127.0.0.1:port and Content-Length is added for a body; headers given here replace them.
    HttpReply request(std::string_view method, std::string_view target, std::string_view body = {},
                      const HeaderList& headers = {});
    // Sends raw bytes (errors ignored) and reads one answer.
    HttpReply raw(std::string_view bytes, bool head_request = false);
    // Whether the server has closed the connection (reads nothing more).
    bool closed_by_server();

private:
    HttpReply read_reply(bool head_request);
    int fd_ = -1;
    int port_;
    std::string pending_;
};

// One request on a connection of its own, closed afterwards.
HttpReply http_request(int port, std::string_view method, std::string_view target, std::string_view body = {},
                       const HeaderList& headers = {});
// POST /_handler/<name> with {"inputs": inputs} as application/json.
HttpReply call_handler(int port, std::string_view name, const nlohmann::json& inputs);

}  // namespace nh3::testsupport
