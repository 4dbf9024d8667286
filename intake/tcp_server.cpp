#include "intake/tcp_server.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <thread>

#include "core/connection_caps.hpp"
#include "core/link_state.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"
#include "core/stop.hpp"
#include "core/utf8.hpp"
#include "intake/board_json.hpp"
#include "intake/live_files.hpp"
#include "intake/reading_tally.hpp"
#include "intake/shown_text.hpp"
#include "intake/socket_setup.hpp"

namespace nh3::intake {

namespace {

// The system caps the backlog at its own maximum: boards reconnecting together after a restart
// are all taken in at once instead of waiting on SYN retries.
constexpr int LISTEN_BACKLOG = std::numeric_limits<int>::max();
constexpr std::size_t RECV_CHUNK = 1024;

std::string peer_address(const sockaddr_in& addr) {
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
    return ip;
}

std::string peer_label(const sockaddr_in& addr) {
    return peer_address(addr) + ":" + std::to_string(ntohs(addr.sin_port));
}

bool is_ascii_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_ascii_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ascii_blank(s.back())) s.remove_suffix(1);
    return s;
}

std::string errno_text(int err) { return std::system_category().message(err); }

// Handles one line; throws when the connection must end.
void handle_line(std::string_view raw, const std::string& peer) {
    std::string_view line = trim(raw);
    if (line.empty()) return;
    auto value = decode_board_json(core::utf8_drop_invalid(line));
    if (!value) {
        core::log_line("TCP", "bad JSON from " + peer + ": " + bytes_literal(line, 80));
        return;
    }
    tally_reading("TCP", _write_from_network(*value, "ws"));
}

}  // namespace

void handle_tcp_client(int conn, sockaddr_in addr, core::ConnectionId id) {
    std::string peer = peer_label(addr);
    core::log_line("TCP", "client connected from " + peer);
    core::add_tcp_client(peer);

    timeval tv{};
    tv.tv_sec = 1;
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    std::string buffer;
    char chunk[RECV_CHUNK];
    bool open = true;
    while (open) {
        ssize_t n = ::recv(conn, chunk, sizeof chunk, 0);
        if (n == 0) break;
        if (n < 0) {
            int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) continue;  // a quiet second is no error
            core::log_line("TCP", "error with " + peer + ": " + errno_text(err));
            break;
        }
        // Only the new bytes can hold a line end; earlier ones were searched already.
        std::size_t search_from = buffer.size();
        buffer.append(chunk, static_cast<std::size_t>(n));
        if (std::memchr(chunk, '\n', static_cast<std::size_t>(n)) != nullptr)
            core::gate_active(core::BOARD_CONNECTIONS, id);
        std::size_t start = 0;
        try {
            for (std::size_t lf; (lf = buffer.find('\n', search_from)) != std::string::npos; search_from = lf + 1) {
                handle_line(std::string_view(buffer).substr(start, lf - start), peer);
                start = lf + 1;
            }
        } catch (const std::exception& e) {
            core::log_line("TCP", "error with " + peer + ": " + e.what());
            break;
        }
        buffer.erase(0, start);
        if (buffer.size() > MAX_LINE_BYTES) {
            core::log_line("TCP",
                           "error with " + peer + ": line longer than " + std::to_string(MAX_LINE_BYTES) + " bytes");
            open = false;
        }
    }
    // Unregistered before the close: the caps may shut a registered descriptor down, and its
    // number must not name another connection by then.
    core::gate_leave(core::BOARD_CONNECTIONS, id);
    ::close(conn);
    core::log_line("TCP", "client disconnected " + peer);
    core::remove_tcp_client(peer);
}

void tcp_server_thread() {
    core::FileDescriptor listener;
    try {
        listener = bound_socket(SOCK_STREAM, core::checked_port(core::settings().TCP_PORT));
        if (::listen(listener.get(), LISTEN_BACKLOG) != 0)
            throw std::system_error(errno, std::system_category(), "listen");
    } catch (const std::exception& e) {
        listener.reset();
        core::report_error(std::string("[TCP] listener stopped: ") + e.what());
        return;
    }
    // Open for the life of the process: the stop hook shuts it down by its number, which must
    // never come to name another file.
    const int fd = listener.release();
    core::log_line("TCP", "listening on 0.0.0.0:" + std::to_string(core::settings().TCP_PORT));
    core::at_stop(core::StopStage::close_listeners, [fd] { ::shutdown(fd, SHUT_RDWR); });

    while (true) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int conn = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (conn < 0) {
            if (core::stopping()) return;
            core::log_line("TCP", "accept error: " + errno_text(errno));
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            continue;
        }
        const core::ConnectionId id =
            core::gate_enter(core::BOARD_CONNECTIONS, peer_address(peer), conn, "TCP", peer_label(peer));
        if (id == 0) {
            ::close(conn);  // counted for the log: one line per address and period
            continue;
        }
        try {
            std::thread(handle_tcp_client, conn, peer, id).detach();
        } catch (const std::exception& e) {
            // No thread for this client: drop its connection and keep accepting.
            core::log_line("TCP", std::string("accept error: ") + e.what());
            core::gate_leave(core::BOARD_CONNECTIONS, id);
            ::close(conn);
        }
    }
}

}  // namespace nh3::intake
