/*
 * Drives one non-blocking socket through connecting, an optional TLS handshake and then two-way
 * traffic. After `open`, the caller polls the descriptor for `wanted_events` and calls `advance`
 * until the link is established; from then on `flush` sends what was appended to the output buffer
 * and `receive` collects what came. Calls that would block return without a reason and are simply
 * repeated after the next poll. A returned reason means failure, but does not close the link: the
 * caller does that.
 */
#include "forward/broker_link.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nh3::forward {

namespace {

constexpr std::size_t READ_SIZE = 64 * 1024;
const char* const SYSTEM_CA_FOLDER = "/etc/ssl/certs";

std::string errno_reason(int err) {
    switch (err) {
        case 0:
        case ECONNRESET:
        case EPIPE: return "connexion coupée";
        case ECONNREFUSED: return "connexion refusée";
        case ETIMEDOUT: return "délai dépassé";
        case EHOSTUNREACH:
        case ENETUNREACH: return "hôte injoignable";
        default: return std::strerror(err);
    }
}

}  // namespace

// Owns the OpenSSL objects; either may still be null when the set-up stopped half way. Freeing
// them leaves the socket open, as the descriptor belongs to the link.
struct BrokerLink::Tls {
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    ~Tls() {
        if (ssl) SSL_free(ssl);
        if (ctx) SSL_CTX_free(ctx);
    }
};

BrokerLink::BrokerLink() = default;
BrokerLink::~BrokerLink() { close(); }

// Can be called repeatedly, since the descriptor is reset to -1. Unsent output is dropped, and as
// `open` starts with this call, bytes must be queued after `open`, not before.
void BrokerLink::close() {
    ssl_.reset();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    state_ = State::closed;
    want_write_ = false;
    out_.clear();
    sent_ = 0;
}

std::optional<std::string> BrokerLink::open(const std::string& host, int port, bool tls) {
    close();
    host_ = host;
    tls_ = tls;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // The name lookup blocks the calling thread; only the connect that follows is non-blocking.
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) {
        return "hôte introuvable";
    }
    int err = 0;
    // Addresses are tried in the resolver's order, and the first whose connect succeeds or is
    // under way is kept.
    for (addrinfo* a = found; a; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            err = errno;
            continue;
        }
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0 || errno == EINPROGRESS) {
            fd_ = fd;
            break;
        }
        // Saved before the close, which may overwrite errno.
        err = errno;
        ::close(fd);
    }
    ::freeaddrinfo(found);
    if (fd_ < 0) return errno_reason(err);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // each batch leaves at once
    // Set even when connect succeeded at once: `advance` then finds the socket writable and moves
    // on.
    state_ = State::connecting;
    return std::nullopt;
}

short BrokerLink::wanted_events() const {
    switch (state_) {
        case State::closed: return 0;
        case State::connecting: return POLLOUT;
        case State::handshaking: return want_write_ ? POLLOUT : POLLIN;
        // Writability is asked for only when needed: an idle socket is nearly always writable, so
        // poll would return at once each time.
        case State::up: return static_cast<short>(POLLIN | (has_output() || want_write_ ? POLLOUT : 0));
    }
    return 0;
}

std::optional<std::string> BrokerLink::advance() {
    if (state_ == State::connecting) {
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, 0) <= 0) return std::nullopt;  // not yet
        // A failed connect also wakes poll, so the socket's own error tells the two apart: 0 means
        // connected, ECONNREFUSED that nobody listens.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) return errno_reason(err);
        if (!tls_) {
            state_ = State::up;
            return std::nullopt;
        }
        // On success the state is now handshaking, so the first handshake step runs in this same
        // call.
        if (auto failed = start_tls()) return failed;
    }
    if (state_ == State::handshaking) return handshake();
    return std::nullopt;
}

std::optional<std::string> BrokerLink::start_tls() {
    ssl_ = std::make_unique<Tls>();
    ssl_->ctx = SSL_CTX_new(TLS_client_method());
    if (!ssl_->ctx) return "échec TLS";
    SSL_CTX_set_min_proto_version(ssl_->ctx, TLS1_2_VERSION);
    // With no callback given, a certificate chain that does not verify ends the handshake.
    SSL_CTX_set_verify(ssl_->ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_default_verify_paths(ssl_->ctx);
    SSL_CTX_load_verify_locations(ssl_->ctx, nullptr, SYSTEM_CA_FOLDER);
    ssl_->ssl = SSL_new(ssl_->ctx);
    if (!ssl_->ssl || SSL_set_fd(ssl_->ssl, fd_) != 1) return "échec TLS";
    // Many messages per write, and a write retried with the buffer grown meanwhile.
    SSL_set_mode(ssl_->ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // The broker's certificate must name the host the URL names.
    X509_VERIFY_PARAM* check = SSL_get0_param(ssl_->ssl);
    // Succeeds only when the host is an IP address, which the certificate must then carry.
    // Otherwise the host is a name: it is sent as the server name and checked against the
    // certificate.
    if (X509_VERIFY_PARAM_set1_ip_asc(check, host_.c_str()) != 1) {
        // Server name indication (the macro for it casts in the old style).
        SSL_ctrl(ssl_->ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, host_.data());
        if (SSL_set1_host(ssl_->ssl, host_.c_str()) != 1) return "échec TLS";
    }
    state_ = State::handshaking;
    return std::nullopt;
}

std::optional<std::string> BrokerLink::handshake() {
    // SSL_get_error also looks at this thread's error queue, so an old entry left there could be
    // taken for a failure of this call.
    ERR_clear_error();
    int rc = SSL_connect(ssl_->ssl);
    if (rc == 1) {
        state_ = State::up;
        want_write_ = false;
        return std::nullopt;
    }
    int e = SSL_get_error(ssl_->ssl, rc);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        // Remembers which direction the handshake waits for, so that `wanted_events` polls for
        // that one alone.
        want_write_ = e == SSL_ERROR_WANT_WRITE;
        return std::nullopt;
    }
    if (e == SSL_ERROR_SYSCALL && errno != 0) return errno_reason(errno);
    return "échec TLS";
}

std::optional<std::string> BrokerLink::flush() {
    if (state_ != State::up) return std::nullopt;
    while (sent_ < out_.size()) {
        const std::size_t left = out_.size() - sent_;
        if (ssl_) {
            ERR_clear_error();
            // SSL_write takes its length as an int, hence the cap; the loop sends the rest.
            int n = SSL_write(ssl_->ssl, out_.data() + sent_, static_cast<int>(std::min<std::size_t>(left, 1 << 30)));
            if (n <= 0) {
                int e = SSL_get_error(ssl_->ssl, n);
                // `sent_` stays put, so the next call offers the same bytes again, as OpenSSL
                // requires of a retried write.
                if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
                    want_write_ = e == SSL_ERROR_WANT_WRITE;
                    break;
                }
                return e == SSL_ERROR_SYSCALL && errno != 0 ? errno_reason(errno) : "connexion coupée";
            }
            want_write_ = false;
            sent_ += static_cast<std::size_t>(n);
        } else {
            // Without this flag, writing to a connection the peer has closed would raise SIGPIPE;
            // with it, send fails with EPIPE.
            ssize_t n = ::send(fd_, out_.data() + sent_, left, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
                return errno_reason(errno);
            }
            sent_ += static_cast<std::size_t>(n);
            // A partial write means the socket is full: poll says when it takes more.
            if (static_cast<std::size_t>(n) < left) break;
        }
    }
    // The sent part is cut off only once it passes half the buffer, so fewer bytes are moved than
    // were sent. With 1000 bytes queued, 600 sent moves the other 400 to the front; 400 sent moves
    // nothing and only `sent_` remembers them.
    if (sent_ == out_.size()) {
        out_.clear();
        sent_ = 0;
    } else if (sent_ > out_.size() / 2) {
        out_.erase(0, sent_);
        sent_ = 0;
    }
    return std::nullopt;
}

std::optional<std::string> BrokerLink::receive(std::string& in) {
    if (state_ != State::up) return std::nullopt;
    // Shared by the links of a thread, which works because the bytes are copied into `in` before
    // returning.
    static thread_local char buffer[READ_SIZE];
    if (ssl_) {
        // TLS keeps decrypted bytes of its own that poll does not see: read until it has none.
        while (true) {
            ERR_clear_error();
            int n = SSL_read(ssl_->ssl, buffer, static_cast<int>(READ_SIZE));
            if (n > 0) {
                in.append(buffer, static_cast<std::size_t>(n));
                if (SSL_pending(ssl_->ssl) > 0) continue;
                return std::nullopt;
            }
            int e = SSL_get_error(ssl_->ssl, n);
            if (e == SSL_ERROR_WANT_READ) return std::nullopt;
            if (e == SSL_ERROR_WANT_WRITE) {
                want_write_ = true;
                return std::nullopt;
            }
            if (e == SSL_ERROR_SYSCALL && errno != 0) return errno_reason(errno);
            return "connexion coupée";
        }
    }
    // One read is enough here: what is left stays in the kernel, and poll reports it again.
    ssize_t n = ::recv(fd_, buffer, READ_SIZE, 0);
    if (n > 0) {
        in.append(buffer, static_cast<std::size_t>(n));
        return std::nullopt;
    }
    // Zero bytes means the peer closed its side in an orderly way.
    if (n == 0) return "connexion coupée";
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
    return errno_reason(errno);
}

}  // namespace nh3::forward
