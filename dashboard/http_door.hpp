#pragma once
// What the dashboard answers to one HTTP request, apart from the sockets: the page, its files,
// and the handler calls, with the checks that keep other web sites from driving the station.
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nh3::dashboard {

// Largest body of a handler call; a larger one gets 413 before it is read.
inline constexpr std::size_t MAX_HANDLER_BODY = 1024 * 1024;

struct HttpRequest {
    std::string method;  // "GET", "POST", ...
    std::string target;  // path and query as sent
    std::string host;    // Host header ("" when absent)
    bool has_origin = false;
    std::string origin;
    std::string content_type;
    std::string accept_encoding;
    std::string cookie;  // Cookie header ("" when absent)
    std::string peer;    // the client's IP address ("" when unknown: treated as another host)
    std::string body;
};

struct HttpResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    // The body: either bytes that live as long as the program (embedded files, the page), or
    // bytes of this answer alone.
    std::string_view fixed;
    std::string owned;
    bool is_owned = false;
    std::string_view payload() const { return is_owned ? std::string_view(owned) : fixed; }
    // A body made as it is sent, when set (then the others are empty): each call appends the next
    // piece and answers whether more follow. Sent chunked; a failure ends the connection, so a
    // file cut short is never taken for a whole one.
    std::function<bool(std::string&)> stream;
};

HttpResponse route(const HttpRequest& req);

// An IP address (v4, or v6 in brackets), "localhost" or this machine's own name, with an
// optional ":port". Names are compared without regard to letter case.
bool host_allowed(std::string_view host);
// Whether the client's address is this machine's loopback (127.0.0.0/8, ::1). Only such
// clients reach the page without the access token.
bool peer_is_loopback(std::string_view peer);
// The cookie that carries the access token once a visit brought it in the link.
inline constexpr std::string_view ACCESS_COOKIE = "nh3_access";
// 400 days: the longest a browser keeps a cookie.
inline constexpr long long ACCESS_COOKIE_MAX_AGE_S = 400LL * 24 * 3600;

// Whether an Accept-Encoding header takes gzip.
bool accepts_gzip(std::string_view accept_encoding);

// The Content-Security-Policy of the page.
std::string_view content_security_policy();

}  // namespace nh3::dashboard
