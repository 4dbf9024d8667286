#include "dashboard/server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <string>
#include <thread>

#include "core/settings.hpp"

namespace dashboard {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string PAGE_HTML;

http::response<http::string_body> answer(const http::request<http::string_body>& req) {
    if (req.method() == http::verb::get && req.target() == "/") {
        http::response<http::string_body> res{http::status::ok, req.version()};
        res.set(http::field::content_type, "text/html; charset=utf-8");
        res.body() = PAGE_HTML;
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
        return res;
    }
    http::response<http::string_body> res{http::status::not_found, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "not found\n";
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    return res;
}

void serve_connection(tcp::socket socket) {
    beast::error_code ec;
    beast::flat_buffer buffer;
    while (true) {
        http::request<http::string_body> req;
        http::read(socket, buffer, req, ec);
        if (ec) break;
        auto res = answer(req);
        http::write(socket, res, ec);
        if (ec || !res.keep_alive()) break;
    }
    socket.shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

void build_page() {
    PAGE_HTML = "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + std::string(core::APP_TITLE) +
                "</title></head><body><h2>" + std::string(core::APP_TITLE) +
                "</h2><p>Le tableau de bord arrive bient\u00f4t.</p></body></html>";
}

void serve_dashboard(unsigned short port) {
    asio::io_context ioc;
    tcp::acceptor acceptor(ioc);
    tcp::endpoint endpoint(asio::ip::address_v4::any(), port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    while (true) {
        beast::error_code ec;
        tcp::socket socket(ioc);
        acceptor.accept(socket, ec);
        if (ec) continue;
        std::thread(serve_connection, std::move(socket)).detach();
    }
}

}  // namespace dashboard
