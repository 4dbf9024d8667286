#include "intake/ws_server.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/connection_caps.hpp"
#include "core/link_state.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"
#include "core/stop.hpp"
#include "intake/board_json.hpp"
#include "intake/live_files.hpp"
#include "intake/reading_tally.hpp"
#include "intake/shown_text.hpp"
#include "intake/text_encoding.hpp"

namespace nh3::intake {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;

using WsStream = websocket::stream<beast::tcp_stream>;
using Request = http::request<http::string_body>;

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);
// Time a client gets to send its upgrade request, as for the rest of the opening handshake.
constexpr auto REQUEST_TIMEOUT = std::chrono::seconds(30);
constexpr auto ACCEPT_ERROR_PAUSE = std::chrono::milliseconds(500);
// A buffer grown by one large message is given back once that message is handled.
constexpr std::size_t KEPT_BUFFER = 64 * 1024;

void log_ws(const std::string& text) { core::log_line("WS", text); }

// The peer's address without its port, as the connection caps count it.
std::string peer_address(const tcp::socket& socket) {
    error_code ec;
    tcp::endpoint remote = socket.remote_endpoint(ec);
    if (ec) return "unknown";
    net::ip::address address = remote.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
    return address.to_string();
}

// "('127.0.0.1', 54321)", or "unknown" when the socket no longer knows its peer.
std::string peer_label(const tcp::socket& socket) {
    error_code ec;
    tcp::endpoint remote = socket.remote_endpoint(ec);
    if (ec) return "unknown";
    return "('" + peer_address(socket) + "', " + std::to_string(remote.port()) + ")";
}

// The first X-Device-Id field of the request (names match without regard to case).
std::string header_value(const Request& request) {
    auto it = request.find("X-Device-Id");
    return it == request.end() ? std::string(WS_NO_HEADER) : std::string(it->value());
}

// A close frame without a code, or with "normal" or "going away", ends a connection cleanly.
bool clean_close(const error_code& ec, const WsStream& ws) {
    if (ec != websocket::error::closed) return false;
    auto code = ws.reason().code;
    return code == websocket::close_code::none || code == websocket::close_code::normal ||
           code == websocket::close_code::going_away;
}

std::string read_error_text(const error_code& ec, const WsStream& ws) {
    if (ec == websocket::error::closed) {
        const auto& reason = ws.reason();
        std::string text = "closed by the peer with code " + std::to_string(reason.code);
        if (!reason.reason.empty()) text += " (" + std::string(reason.reason.data(), reason.reason.size()) + ")";
        return text;
    }
    if (ec == websocket::error::message_too_big)
        return "message larger than " + std::to_string(WS_MAX_MESSAGE) + " bytes";
    return ec.message();
}

// One message: a reading goes to the intake, bad JSON is logged and skipped. Throws for what
// ends the connection: bytes that are not text in their encoding, a value the intake refuses.
void take_message(const std::string& peer, bool is_text, std::string_view bytes) {
    std::optional<JsonValue> value;
    if (is_text) {
        // The WebSocket layer has already refused text messages that are not UTF-8.
        value = decode_board_json(bytes);
        if (!value) {
            log_ws("bad JSON from " + peer + ": " + quoted_text(bytes, 80));
            return;
        }
    } else {
        std::string why;
        std::optional<std::string> text = json_bytes_to_utf8(bytes, &why);
        if (!text) throw std::runtime_error(why);
        value = decode_board_json(*text);
        if (!value) {
            log_ws("bad JSON from " + peer + ": " + bytes_literal(bytes, 80));
            return;
        }
    }
    tally_reading("WS", _write_from_network(*value, "ws"));
}

void report_escape(std::exception_ptr failure, std::string_view where) {
    if (!failure) return;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        core::report_error("[WS] " + std::string(where) + ": " + e.what());
    } catch (...) {
        core::report_error("[WS] " + std::string(where) + ": unknown failure");
    }
}

}  // namespace

// One open connection, from its connection line to its disconnect line. The intake runs here
// without yielding: while one reading is written, the other connections wait.
net::awaitable<void> ws_handler(WsStream& ws, const Request& request, const core::GateTicket& ticket) {
    const std::string peer = peer_label(beast::get_lowest_layer(ws).socket());
    const std::string header = header_value(request);
    log_ws("connection from " + peer + ", hdr=" + header);
    core::add_ws_client(peer);

    beast::flat_buffer buffer;
    std::optional<std::string> error;
    for (;;) {
        auto [ec, read_size] = co_await ws.async_read(buffer, use_tuple);
        if (ec) {
            if (!clean_close(ec, ws)) error = read_error_text(ec, ws);
            break;
        }
        ticket.active();
        try {
            const auto data = buffer.cdata();
            take_message(peer, ws.got_text(), std::string_view(static_cast<const char*>(data.data()), data.size()));
        } catch (const std::exception& e) {
            error = e.what();
            break;
        }
        buffer.clear();
        if (buffer.capacity() > KEPT_BUFFER) buffer.shrink_to_fit();
    }

    if (error) log_ws("error " + peer + ": " + *error);
    log_ws("disconnected " + peer);
    core::remove_ws_client(peer);
    if (ws.is_open()) co_await ws.async_close(websocket::close_code::normal, use_tuple);
}

namespace {

// Reads the upgrade request, then completes the opening handshake. A client that never becomes
// a WebSocket connection is closed without a word: it never was a board's connection.
net::awaitable<void> ws_connection(tcp::socket socket, core::ConnectionId id) {
    WsStream ws(std::move(socket));
    // After the stream, so that it goes first: the connection leaves the caps before its socket
    // is closed.
    const core::GateTicket ticket(core::BOARD_CONNECTIONS, id);
    beast::tcp_stream& stream = ws.next_layer();
    beast::flat_buffer buffer;
    Request request;
    stream.expires_after(REQUEST_TIMEOUT);
    auto [read_ec, read_size] = co_await http::async_read(stream, buffer, request, use_tuple);
    if (read_ec) co_return;
    // Boards send no Origin; browsers always do. A page from anywhere that the operator opens
    // could otherwise write readings through the operator's browser.
    if (auto origin = request.find(http::field::origin); origin != request.end()) {
        log_ws("refused " + peer_label(stream.socket()) + ": origin " + std::string(origin->value()));
        http::response<http::string_body> refused{http::status::forbidden, request.version()};
        refused.set(http::field::server, "nh3-station");
        refused.set(http::field::content_type, "text/plain; charset=utf-8");
        refused.body() = "WebSocket connections from web pages are refused\n";
        refused.keep_alive(false);
        refused.prepare_payload();
        co_await http::async_write(stream, refused, use_tuple);
        error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        co_return;
    }
    // From here on the WebSocket layer keeps its own timers.
    stream.expires_never();

    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "nh3-station"); }));
    ws.read_message_max(WS_MAX_MESSAGE);
    auto [accept_ec] = co_await ws.async_accept(request, use_tuple);
    if (accept_ec) co_return;
    co_await ws_handler(ws, request, ticket);
}

}  // namespace

// Opens the listener, prints the listening line, then accepts forever. Throws when the listener
// cannot be opened: then no listening line is printed.
net::awaitable<void> ws_main_async() {
    auto executor = co_await net::this_coro::executor;

    const std::string where = "0.0.0.0:" + std::to_string(core::settings().WS_PORT);
    tcp::endpoint endpoint(net::ip::address_v4::any(), core::checked_port(core::settings().WS_PORT));
    tcp::acceptor acceptor(executor);
    error_code ec;
    auto fail = [&](const char* step) {
        throw std::runtime_error("cannot " + std::string(step) + " " + where + ": " + ec.message());
    };
    if (acceptor.open(endpoint.protocol(), ec)) fail("open a socket for");
    if (acceptor.set_option(net::socket_base::reuse_address(true), ec)) fail("set address reuse on");
    if (acceptor.bind(endpoint, ec)) fail("bind");
    if (acceptor.listen(net::socket_base::max_listen_connections, ec)) fail("listen on");
    log_ws("listening on " + where);
    core::at_stop(core::StopStage::close_listeners, [fd = acceptor.native_handle()] { ::shutdown(fd, SHUT_RDWR); });

    net::steady_timer pause(executor);
    for (;;) {
        auto [accept_ec, socket] = co_await acceptor.async_accept(use_tuple);
        if (accept_ec) {
            if (core::stopping()) co_return;
            // Out of descriptors, for instance: the listener stays and tries again shortly.
            log_ws("accept error: " + accept_ec.message());
            pause.expires_after(ACCEPT_ERROR_PAUSE);
            co_await pause.async_wait(use_tuple);
            continue;
        }
        const core::ConnectionId id = core::gate_enter(core::BOARD_CONNECTIONS, peer_address(socket),
                                                       socket.native_handle(), "WS", peer_label(socket));
        if (id == 0) {
            error_code ignored;  // counted for the log: one line per address and period
            socket.close(ignored);
            continue;
        }
        net::co_spawn(executor, ws_connection(std::move(socket), id),
                      [](std::exception_ptr failure) { report_escape(failure, "connection task failed"); });
    }
}

void ws_server_thread() {
    try {
        net::io_context loop(1);
        std::exception_ptr failure;
        net::co_spawn(loop, ws_main_async(), [&](std::exception_ptr e) { failure = e; });
        loop.run();
        if (failure) std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        core::report_error(std::string("[WS] listener stopped: ") + e.what());
    } catch (...) {
        core::report_error("[WS] listener stopped: unknown failure");
    }
}

}  // namespace nh3::intake
