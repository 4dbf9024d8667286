#include "intake/discovery.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "core/log.hpp"
#include "core/settings.hpp"
#include "core/stop.hpp"
#include "core/utf8.hpp"
#include "intake/socket_setup.hpp"

namespace nh3::intake {

namespace {

constexpr std::size_t MAX_DATAGRAM = 1024;
constexpr std::string_view REQUEST_PREFIX = "HELLO_NH3:";

// Leading white space of the request as Unicode counts it (the blanks and line ends of ASCII,
// the information separators, NEL, NBSP and the Unicode spaces), in UTF-8.
std::size_t leading_space_bytes(std::string_view text) {
    static constexpr std::string_view SPACES[] = {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
                                                  "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
                                                  "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
    std::size_t at = 0;
    while (at < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[at]);
        if ((c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20)) {
            ++at;
            continue;
        }
        bool matched = false;
        for (std::string_view space : SPACES) {
            if (text.substr(at).starts_with(space)) {
                at += space.size();
                matched = true;
                break;
            }
        }
        if (!matched) break;
    }
    return at;
}

}  // namespace

void udp_discovery_thread() {
    core::FileDescriptor listener;
    try {
        listener = bound_socket(SOCK_DGRAM, core::checked_port(core::settings().DISC_PORT), {SO_BROADCAST});
    } catch (const std::exception& e) {
        core::report_error(std::string("[UDP] listener stopped: ") + e.what());
        return;
    }
    // Open for the life of the process: the stop hook shuts it down by its number, which must
    // never come to name another file.
    const int fd = listener.release();
    core::log_line("UDP", "listening on 0.0.0.0:" + std::to_string(core::settings().DISC_PORT));
    const std::string reply = "OK_NH3:" + std::to_string(core::settings().TCP_PORT);
    core::at_stop(core::StopStage::close_listeners, [fd] { ::shutdown(fd, SHUT_RDWR); });

    while (true) {
        try {
            char buf[MAX_DATAGRAM];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            // A longer datagram is cut to its first 1024 bytes and handled like the others.
            ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (core::stopping()) return;
            if (n < 0) {
                if (errno == EINTR) continue;
                throw std::system_error(errno, std::system_category(), "recvfrom");
            }
            std::string text = core::utf8_drop_invalid(std::string_view(buf, static_cast<std::size_t>(n)));
            std::string_view request = std::string_view(text).substr(leading_space_bytes(text));
            if (!request.starts_with(REQUEST_PREFIX)) continue;
            if (::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len) < 0)
                throw std::system_error(errno, std::system_category(), "sendto");
        } catch (const std::exception& e) {
            core::log_line("UDP", std::string("error: ") + e.what());
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    }
}

}  // namespace nh3::intake
