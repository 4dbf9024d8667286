/*
 * Plays one sensor board against a station and counts what it sends. run_board walks a schedule of
 * evenly spaced slots: it waits for the slot's time, gets a connection through reach_station if
 * none is open, samples the model and sends the reading as JSON. A failed send closes the link,
 * and the next slot starts again from discovery. Connection problems travel up as text in a
 * `problem` argument until reach_station prints them, while send errors travel as exceptions. The
 * model, link and tally are locals of run_board, so boards can run side by side on their own
 * threads.
 */
#include "sim/board_run.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <thread>

#include "core/log.hpp"
#include "sim/signals.hpp"
#include "sim/ws_link.hpp"

namespace nh3::sim {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto DISCOVERY_WAIT = 1s;  // for one reply
constexpr auto RETRY_PAUSE = 1s;     // between attempts to reach the station
constexpr auto DROP_PAUSE = 1s;      // off the network during --drop
constexpr auto CLOSE_WAIT = 3s;      // for the station to end its side after the last reading

void say(const std::string& text) { core::log_line("SIM", text); }

// Call it straight after the failing call, since a later library call may overwrite errno.
std::string errno_text() { return std::strerror(errno); }

// Sleeps until `until`, waking early when `stop` is set. False when stopped.
bool pause_until(SteadyTime until, const std::atomic<bool>& stop) {
    // The flag is tested before the time, so a stopped run gets false even when `until` has
    // passed. A time already past returns true at once, which lets a late board catch up with its
    // slots.
    while (!stop.load()) {
        auto now = Clock::now();
        if (now >= until) return true;
        // Sleeping in steps of at most 50 ms bounds how long a set flag goes unnoticed.
        std::this_thread::sleep_for(std::min<Clock::duration>(until - now, 50ms));
    }
    return false;
}

std::optional<in_addr> resolve_ipv4(const std::string& host) {
    in_addr addr{};
    // A dotted address is taken as it is; anything else goes through the name lookup below.
    if (::inet_pton(AF_INET, host.c_str(), &addr) == 1) return addr;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return std::nullopt;
    // The first result is used, and its address is copied out before the list is freed.
    addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
    return addr;
}

// One discovery request and its reply, as a board does it: "HELLO_NH3:<id>" to the discovery
// port, "OK_NH3:<tcp port>" back from the station's own address.
std::optional<StationAddress> ask_station(const SimOptions& options, const std::string& id, std::string& problem) {
    auto target = resolve_ipv4(options.station);
    if (!target) {
        problem = "cannot resolve " + options.station;
        return std::nullopt;
    }
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        problem = "socket: " + errno_text();
        return std::nullopt;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    timeval tv{};
    // The cast keeps whole seconds. A wait below 1 s would become 0, which SO_RCVTIMEO takes as no
    // timeout at all, and a silent station would then block the board.
    tv.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(DISCOVERY_WAIT).count();
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = *target;
    to.sin_port = htons(static_cast<uint16_t>(options.disc_port));
    std::string hello = "HELLO_NH3:" + id;
    std::optional<StationAddress> found;
    if (::sendto(fd, hello.data(), hello.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
        problem = "discovery request: " + errno_text();
    } else {
        char buf[256];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        // recvfrom adds no terminator, so the view's length comes from n. A timeout gives n = -1
        // and an empty view.
        std::string_view reply(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
        int port = 0;
        if (n > 0 && reply.starts_with("OK_NH3:")) {
            // The prefix is 7 characters long, so "OK_NH3:5000" leaves "5000". Text without
            // leading digits gives port 0 and fails the range check below.
            std::string digits(reply.substr(7));
            port = std::atoi(digits.c_str());
        }
        if (port > 0 && port <= 65535) {
            char host[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &from.sin_addr, host, sizeof host);
            found = StationAddress{host, port};
        } else {
            // A negative n, usually the timeout, counts as no answer; a reply with another prefix
            // or a port out of range counts as an unexpected one.
            problem = n < 0 ? "no answer to discovery on " + options.station + ":" + std::to_string(options.disc_port)
                            : "unexpected discovery answer";
        }
    }
    ::close(fd);
    return found;
}

// The board's connection: a TCP socket for lines, or a WebSocket.
struct Link {
    // At most one of fd and ws is in use. Link has no destructor that closes fd, so an open one
    // has to end in close_link.
    int fd = -1;
    WsLinkPtr ws;
    bool open() const { return fd >= 0 || ws != nullptr; }
};

// Sends one message whole or throws. TCP is a byte stream, so a newline marks the end of each
// message there; WebSocket messages have their own bounds.
void send_message(Link& link, const std::string& text) {
    if (link.ws) {
        ws_send(*link.ws, text);
        return;
    }
    std::string line = text + "\n";
    std::string_view rest(line);
    while (!rest.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error. Otherwise SIGPIPE would
        // by default end the process, and with it the other boards.
        ssize_t n = ::send(link.fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(errno_text());
        }
        // send may take only part of the line; the loop goes on with what is left.
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Ends the connection so that the station takes in every reading sent on it: the WebSocket
// closing handshake, or for TCP our end first, then waiting (bounded) for the station to close.
void close_link(Link& link, bool orderly) {
    if (link.ws) {
        if (orderly) ws_close(*link.ws);
        link.ws.reset();
    }
    if (link.fd >= 0) {
        if (orderly) {
            ::shutdown(link.fd, SHUT_WR);
            timeval tv{};
            tv.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(CLOSE_WAIT).count();
            ::setsockopt(link.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            char sink[256];
            // Discards whatever the station still sends. The loop ends when the station closes
            // (0), or on an error or 3 s of silence (-1).
            while (::recv(link.fd, sink, sizeof sink, 0) > 0) {}
        }
        ::close(link.fd);
        // Makes open() false, which is how run_board sees that it has to connect again.
        link.fd = -1;
    }
}

// Opens the connection to the host that answered discovery. With ws_port set, the TCP port from
// the reply goes unused. On failure the reason is left in `problem` and no descriptor stays open.
std::optional<Link> open_link(const SimOptions& options, const StationAddress& station, const std::string& id,
                              std::string& problem) {
    Link link;
    if (options.ws_port > 0) {
        try {
            link.ws = ws_open(station.host, options.ws_port, id);
        } catch (const std::exception& e) {
            problem = "cannot open ws://" + station.host + ":" + std::to_string(options.ws_port) + "/: " + e.what();
            return std::nullopt;
        }
        return link;
    }
    link.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    ::inet_pton(AF_INET, station.host.c_str(), &to.sin_addr);
    to.sin_port = htons(static_cast<uint16_t>(station.tcp_port));
    if (link.fd < 0 || ::connect(link.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        // The text is built before the close below, which could change errno.
        problem = "cannot connect to " + station.host + ":" + std::to_string(station.tcp_port) + ": " + errno_text();
        if (link.fd >= 0) ::close(link.fd);
        return std::nullopt;
    }
    return link;
}

// Discovery, then the connection; again after a pause until it works or the time is up. The
// first problem of a series is printed, not every repeat of it.
std::optional<Link> reach_station(const SimOptions& options, const std::string& id, SteadyTime end,
                                  const std::atomic<bool>& stop) {
    std::string last_problem;
    while (!stop.load() && Clock::now() < end) {
        std::string problem;
        std::optional<Link> link;
        if (auto station = ask_station(options, id, problem)) {
            link = open_link(options, *station, id, problem);
            if (link) {
                std::string where = options.ws_port > 0 ? station->host + ":" + std::to_string(options.ws_port)
                                                        : station->host + ":" + std::to_string(station->tcp_port);
                say(id + " connected to " + where + (options.ws_port > 0 ? " over WebSocket" : " over TCP"));
                return link;
            }
        }
        // Compares with the previous attempt only, so a change of cause is printed, and so is an
        // earlier cause that returns after a different one.
        if (problem != last_problem) say(id + ": " + problem + "; trying again");
        last_problem = problem;
        // Capped at `end`, so the pause never outlasts the run; the loop condition then ends the
        // attempts.
        if (!pause_until(std::min(end, Clock::now() + RETRY_PAUSE), stop)) break;
    }
    return std::nullopt;
}

// Cycles through three kinds of broken input: plain text, a JSON object cut short, and one with
// unquoted names. The caller passes its count of bad lines so far, so n is never negative.
const char* bad_line(long long n) {
    static const char* const lines[] = {
        "this is not JSON",
        "{\"deviceId\":\"SIM_01\",\"ts_ms\":",
        "{deviceId: SIM_01, t_c: 21.5}",
    };
    return lines[n % 3];
}

}  // namespace

BoardTally run_board(const SimOptions& options, int index, SteadyTime start, const std::atomic<bool>& stop) {
    BoardTally tally;
    tally.id = board_id(index, options.boards);
    const bool faulty = index == 1;
    BoardModel model = make_board(tally.id, index, options.seed);
    if (faulty && options.event) {
        // Steady in clean air, so that the station's ppm follows what is played.
        model.r2_base = EVENT_CLEAN_R2;
        model.r2_drift = 0;
    }

    // At least one slot, even where the product rounds to 0: 0.2 s at 1 Hz gives 1. Then half is
    // 0, and the halfway faults are skipped by their `half > 0` tests.
    const long long total = std::max(1LL, std::llround(options.duration_s * options.rate_hz));
    const long long half = total / 2;
    const double period_s = 1.0 / options.rate_hz;
    // Short runs start the event after a tenth of their time: 60 s gives 6 s, while 100 s or more
    // gives 10 s.
    const double event_at_s = std::min(10.0, options.duration_s / 10.0);
    const SteadyTime end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.duration_s));
    // Slot times are counted from the common start, not from the previous slot, so delays don't
    // add up. After a pause the overdue slots are sent without waiting.
    auto slot_time = [&](long long k) {
        return start + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(static_cast<double>(k) * period_s));
    };

    if (faulty && options.event) say(event_profile_text(tally.id, event_at_s, options.event_length_s));
    double next_event_note_s = event_at_s;

    Link link;
    long long boot_slot = 0;  // the slot at which the device clock last started from 0
    for (long long k = 0; k < total; ++k) {
        if (!pause_until(slot_time(k), stop)) break;
        // Comes before the connection check, so the same slot reconnects and its reading goes out
        // on the new connection.
        if (faulty && options.drop && k == half && link.open() && half > 0) {
            close_link(link, true);
            say(tally.id + " drops its connection");
            if (!pause_until(Clock::now() + DROP_PAUSE, stop)) break;
        }
        // The first connection, the one after --drop and the one after a failed send are all made
        // here.
        if (!link.open()) {
            auto opened = reach_station(options, tally.id, end, stop);
            if (!opened) break;
            link = std::move(*opened);
            ++tally.connects;
        }
        // Only ts_ms starts again. t_s goes on counting from the start of the run, so the signals
        // show no jump.
        if (faulty && options.restart_clock && k == half && half > 0) {
            boot_slot = k;
            tally.clock_restarted = true;
            say(tally.id + " restarts its device clock (ts_ms from 0)");
        }
        double t_s = static_cast<double>(k) * period_s;
        double exposure = 1.0;
        if (faulty && options.event) {
            // Before the event the first argument is negative, which gives 0 ppm and an exposure
            // factor of 1.
            const double ppm = event_ppm(t_s - event_at_s, options.event_length_s);
            exposure = exposure_factor(ppm);
            if (t_s >= next_event_note_s && t_s - event_at_s <= options.event_length_s) {
                char note[80];
                std::snprintf(note, sizeof note, "%s NH3 played: %.1f ppm at t=%.0f s", tally.id.c_str(), ppm, t_s);
                say(note);
                next_event_note_s += 10.0;
            }
        }
        // Called once per slot, because each call advances the model's noise. A repeat below sends
        // the same text instead of sampling again, so the two are identical.
        Reading reading = sample(model, t_s, exposure);
        // The stamp is the slot's planned time, not the moment of sending. At 1 Hz with boot_slot
        // 30, slot 30 gives 0 and slot 31 gives 1000.
        long long ts_ms = std::llround(static_cast<double>(k - boot_slot) * period_s * 1000.0);
        std::string json = reading_json(tally.id, ts_ms, reading);
        try {
            // Slots 3, 10, 17 and so on get a bad line ahead of their reading, which is still
            // sent.
            if (faulty && options.bad_lines && k % 7 == 3) {
                send_message(link, bad_line(tally.bad_lines));
                ++tally.bad_lines;
            }
            send_message(link, json);
            // Counted after the send returns, so a message that failed is not in the tally.
            ++tally.sent;
            // Slots 2, 7, 12 and so on are repeated.
            if (faulty && options.resend && k % 5 == 2) {
                send_message(link, json);
                ++tally.sent;
                ++tally.repeats;
            }
        } catch (const std::exception& e) {
            say(tally.id + ": connection lost: " + e.what());
            // No orderly close on a broken connection, which would only wait for the station. The
            // failed reading is not tried again; the next slot reconnects.
            close_link(link, false);
        }
    }
    // Also reached after an early stop, so readings already written still get the orderly close.
    if (link.open()) close_link(link, true);
    return tally;
}

std::string tally_text(const BoardTally& t) {
    std::string text = t.id + ": " + std::to_string(t.sent) + (t.sent == 1 ? " reading sent" : " readings sent");
    // The repeats are part of `sent`: 20 slots with 4 repeats read "24 readings sent (4 sent
    // twice)".
    if (t.repeats > 0) text += " (" + std::to_string(t.repeats) + " sent twice)";
    if (t.bad_lines > 0) text += ", " + std::to_string(t.bad_lines) + (t.bad_lines == 1 ? " bad line" : " bad lines");
    if (t.connects > 1) {
        int again = t.connects - 1;
        text += ", " + std::to_string(again) + (again == 1 ? " reconnect" : " reconnects");
    }
    if (t.connects == 0) text += ", never reached the station";
    if (t.clock_restarted) text += ", clock restarted";
    return text;
}

}  // namespace nh3::sim
