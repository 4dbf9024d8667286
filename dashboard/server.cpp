// The dashboard's HTTP server: one acceptor on the calling thread's event loop, a few more
// threads on the same loop, one coroutine per connection with keep-alive. What is answered is
// decided in http_door.cpp; this file only moves bytes.
#include "dashboard/server.hpp"

#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>
#include <vector>

#include "core/connection_caps.hpp"
#include "core/stop.hpp"
#include "dashboard/http_door.hpp"

namespace nh3::dashboard {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto IDLE_TIMEOUT = std::chrono::seconds(75);
constexpr auto IO_TIMEOUT = std::chrono::seconds(30);

// Several handler calls run at once, each on one of these threads; a connection waiting for its
// next request holds none.
unsigned pool_size() { return std::clamp(std::thread::hardware_concurrency() * 2, 4u, 8u); }

using Body = http::span_body<const char>;

std::string peer_address(const tcp::socket& socket) {
    beast::error_code ec;
    auto remote = socket.remote_endpoint(ec);
    if (ec) return "unknown";
    auto address = remote.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address.to_string();
}

asio::awaitable<bool> write_answer(beast::tcp_stream& stream, const HttpResponse& answer, bool head, bool keep_alive,
                                   unsigned version) {
    std::string_view payload = answer.payload();
    http::response<Body> res{static_cast<http::status>(answer.status), version};
    for (const auto& [name, value] : answer.headers) res.set(name, value);
    res.keep_alive(keep_alive);
    if (head) {
        res.content_length(payload.size());
    } else {
        res.body() = Body::value_type(payload.data(), payload.size());
        res.prepare_payload();
    }
    stream.expires_after(IO_TIMEOUT);
    http::response_serializer<Body> sr{res};
    if (head) sr.split(true);
    beast::error_code ec;
    if (head) {
        co_await http::async_write_header(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
    } else {
        co_await http::async_write(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return !ec;
}

// A body made as it is sent: chunked (HTTP/1.0 gets the bytes and the end of the connection).
// A piece that fails ends the connection without the last chunk, so the client sees a cut file.
// Answers whether the connection may serve another request.
asio::awaitable<bool> write_streamed(beast::tcp_stream& stream, const HttpResponse& answer, bool keep_alive,
                                     unsigned version, const core::GateTicket& ticket) {
    http::response<http::empty_body> res{static_cast<http::status>(answer.status), version};
    for (const auto& [name, value] : answer.headers) res.set(name, value);
    const bool chunked = version >= 11;
    if (chunked) {
        res.chunked(true);
    } else {
        keep_alive = false;
    }
    res.keep_alive(keep_alive);
    http::response_serializer<http::empty_body> sr{res};
    beast::error_code ec;
    stream.expires_after(IO_TIMEOUT);
    co_await http::async_write_header(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    std::string piece;
    for (bool more = true; more;) {
        piece.clear();
        try {
            more = answer.stream(piece);
        } catch (const std::exception&) {
            co_return false;
        }
        if (piece.empty()) continue;
        ticket.active();  // a long download is not an idle connection
        stream.expires_after(IO_TIMEOUT);
        if (chunked) {
            co_await asio::async_write(stream, http::make_chunk(asio::buffer(piece)),
                                       asio::redirect_error(asio::use_awaitable, ec));
        } else {
            co_await asio::async_write(stream, asio::buffer(piece), asio::redirect_error(asio::use_awaitable, ec));
        }
        if (ec) co_return false;
    }
    if (chunked) {
        co_await asio::async_write(stream, http::make_chunk_last(), asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return !ec && keep_alive;
}

HttpResponse too_large() {
    HttpResponse big;
    big.status = 413;
    big.headers.emplace_back("Content-Type", "application/json");
    big.fixed = "{\"error\":\"a handler call holds at most 1 MiB\"}";
    return big;
}

// After an answer that ends a request early (a body too large), the client may still be sending:
// stop writing, read and drop what comes for a moment, then close. Closing at once would reset
// the connection and the client could lose the answer.
asio::awaitable<void> linger_close(beast::tcp_stream& stream) {
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    std::vector<char> sink(64 * 1024);
    std::size_t drained = 0;
    stream.expires_after(std::chrono::seconds(2));
    while (drained < 16 * MAX_HANDLER_BODY) {
        std::size_t n =
            co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        drained += n;
    }
    // The socket closes with the stream, once the connection has left the caps.
}

asio::awaitable<void> session(tcp::socket socket, core::ConnectionId id) {
    const std::string peer = peer_address(socket);
    beast::tcp_stream stream(std::move(socket));
    // After the stream, so that it goes first: the connection leaves the caps before its socket
    // is closed.
    const core::GateTicket ticket(core::DASHBOARD_CONNECTIONS, id);
    beast::flat_buffer buffer;
    beast::error_code ec;
    while (true) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(16 * 1024);
        parser.body_limit(MAX_HANDLER_BODY);

        stream.expires_after(IDLE_TIMEOUT);
        co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == http::error::body_limit) {
            // The announced length is over the limit: refused before the body is read.
            co_await write_answer(stream, too_large(), false, false, parser.get().version());
            co_await linger_close(stream);
            co_return;
        }
        if (ec) {
            // A request we cannot parse gets a word before the connection ends; a closed one does not.
            if (ec != http::error::end_of_stream && ec != asio::error::eof && ec != beast::error::timeout &&
                ec != asio::error::connection_reset && ec != asio::error::operation_aborted) {
                HttpResponse bad;
                bad.status = ec == http::error::header_limit ? 431 : 400;
                bad.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
                bad.owned = "bad request: " + ec.message() + "\n";
                bad.is_owned = true;
                co_await write_answer(stream, bad, false, false, 11);
            }
            break;
        }
        ticket.active();
        auto& head = parser.get();
        unsigned version = head.version();
        bool is_head = head.method() == http::verb::head;

        if (beast::iequals(head[http::field::expect], "100-continue")) {
            http::response<http::empty_body> cont{http::status::continue_, version};
            co_await http::async_write(stream, cont, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
        }
        stream.expires_after(IO_TIMEOUT);
        co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (ec == http::error::body_limit) {
                co_await write_answer(stream, too_large(), false, false, version);
                co_await linger_close(stream);
                co_return;
            }
            break;
        }

        auto req = parser.release();
        HttpRequest in;
        in.method = std::string(req.method_string());
        in.target = std::string(req.target());
        in.host = std::string(req[http::field::host]);
        auto origin = req.find(http::field::origin);
        in.has_origin = origin != req.end();
        if (in.has_origin) in.origin = std::string(origin->value());
        in.content_type = std::string(req[http::field::content_type]);
        in.accept_encoding = std::string(req[http::field::accept_encoding]);
        in.cookie = std::string(req[http::field::cookie]);
        in.peer = peer;
        in.body = std::move(req.body());

        HttpResponse answer;
        try {
            answer = route(in);
        } catch (const std::exception&) {
            answer = HttpResponse{};
            answer.status = 500;
            answer.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
            answer.fixed = "internal error\n";
        }
        bool keep_alive = req.keep_alive();
        if (answer.stream) {
            if (!co_await write_streamed(stream, answer, keep_alive, version, ticket)) break;
            continue;
        }
        if (!co_await write_answer(stream, answer, is_head, keep_alive, version)) break;
        if (!keep_alive) break;
    }
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer pause(executor);
    while (true) {
        beast::error_code ec;
        // Each connection gets a strand of its own: its socket and timer never run at once.
        tcp::socket socket(asio::make_strand(executor));
        co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (core::stopping()) co_return;
            // Out of file handles and the like: wait a little rather than spin.
            pause.expires_after(std::chrono::milliseconds(50));
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        // Beyond the caps, a connection gets in only in the place of an idle one of an address
        // that holds more: the page stays open to others.
        std::string address = peer_address(socket);
        const core::ConnectionId id =
            core::gate_enter(core::DASHBOARD_CONNECTIONS, address, socket.native_handle(), "APP", address);
        if (id == 0) {
            socket.close(ec);
            continue;
        }
        auto socket_executor = socket.get_executor();
        // A connection that fails in an unforeseen way ends alone; the server goes on.
        asio::co_spawn(socket_executor, session(std::move(socket), id), [](std::exception_ptr) {});
    }
}

}  // namespace

void serve_dashboard(unsigned short port) {
    unsigned threads = pool_size();
    asio::io_context ioc(static_cast<int>(threads));
    tcp::acceptor acceptor(ioc);
    // Both IPv6 and IPv4 on one socket where the system has IPv6 (IPv4 peers then arrive as
    // mapped addresses, which peer_address turns back); IPv4 alone where it has not.
    beast::error_code v6_failed;
    acceptor.open(tcp::v6(), v6_failed);
    if (!v6_failed) acceptor.set_option(asio::ip::v6_only(false), v6_failed);
    const bool dual_stack = !v6_failed;
    if (!dual_stack) {
        if (acceptor.is_open()) acceptor.close(v6_failed);
        acceptor.open(tcp::v4());
    }
    const tcp::endpoint endpoint(
        dual_stack ? asio::ip::address(asio::ip::address_v6::any()) : asio::ip::address(asio::ip::address_v4::any()),
        port);
    // Each of these throws when the port cannot be had; the caller reports it.
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
    core::at_stop(core::StopStage::close_listeners, [fd = acceptor.native_handle()] { ::shutdown(fd, SHUT_RDWR); });

    asio::co_spawn(ioc, accept_loop(acceptor), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&ioc] { ioc.run(); });
    ioc.run();  // the main thread serves too, until the process stops
    for (auto& t : pool) t.join();
}

}  // namespace nh3::dashboard
