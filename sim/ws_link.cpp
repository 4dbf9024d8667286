/*
 * Turns an asynchronous WebSocket stream into blocking calls. Opening, sending and closing start
 * their operations on the link's own io_context, and run_step then runs that loop on the calling
 * thread. Nothing runs the loop between calls, so no frame is read or answered then.
 */
#include "sim/ws_link.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <stdexcept>

namespace nh3::sim {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

struct WsLink {
    // Declared before ws, which is built on it and has to be destroyed first.
    net::io_context ioc;
    websocket::stream<beast::tcp_stream> ws{ioc};
};

void WsLinkDeleter::operator()(WsLink* link) const { delete link; }

namespace {

constexpr auto STEP_TIMEOUT = std::chrono::seconds(5);

// Runs the operations started on the link's loop, for at most STEP_TIMEOUT: a station that stops
// answering cannot hold a board forever.
void run_step(WsLink& link, beast::error_code& ec) {
    // A loop that ran out of work stays stopped, and run_for would then return at once.
    link.ioc.restart();
    link.ioc.run_for(STEP_TIMEOUT);
    if (!link.ioc.stopped()) {
        // The cancelled handler must still run before this returns, because it writes to the
        // caller's ec by reference. The timeout is stored after that run, so it replaces the
        // handler's aborted code.
        beast::get_lowest_layer(link.ws).cancel();
        link.ioc.restart();
        link.ioc.run();
        ec = beast::error::timeout;
    }
}

}  // namespace

WsLinkPtr ws_open(const std::string& host, int port, std::string_view device_id) {
    WsLinkPtr link(new WsLink);
    beast::error_code ec;
    tcp::resolver resolver(link->ioc);
    auto endpoints = resolver.resolve(tcp::v4(), host, std::to_string(port), ec);
    if (ec) throw std::runtime_error(ec.message());
    auto& lower = beast::get_lowest_layer(link->ws);
    lower.expires_after(STEP_TIMEOUT);
    lower.async_connect(endpoints, [&](beast::error_code e, const tcp::endpoint&) { ec = e; });
    run_step(*link, ec);
    if (ec) throw std::runtime_error(ec.message());
    // The WebSocket stream's own timeouts set below take over, and a TCP deadline left running
    // would cut the connection under them.
    lower.expires_never();
    link->ws.set_option(websocket::stream_base::decorator(
        [id = std::string(device_id)](websocket::request_type& req) { req.set("X-Device-Id", id); }));
    link->ws.set_option(websocket::stream_base::timeout{STEP_TIMEOUT, STEP_TIMEOUT, false});
    link->ws.text(true);
    link->ws.async_handshake(host + ":" + std::to_string(port), "/", [&](beast::error_code e) { ec = e; });
    run_step(*link, ec);
    if (ec) throw std::runtime_error(ec.message());
    return link;
}

void ws_send(WsLink& link, std::string_view text) {
    beast::error_code ec;
    // The buffer only points at the caller's text, which must stay unchanged until run_step
    // returns.
    link.ws.async_write(net::buffer(text.data(), text.size()), [&](beast::error_code e, std::size_t) { ec = e; });
    run_step(link, ec);
    if (ec) throw std::runtime_error(ec.message());
}

void ws_close(WsLink& link) {
    beast::error_code ec;
    // The station answers the close frame once it has read every message before it.
    link.ws.async_close(websocket::close_code::normal, [&](beast::error_code e) { ec = e; });
    run_step(link, ec);
}

}  // namespace nh3::sim
