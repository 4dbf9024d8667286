#include "forward/forwarder.hpp"

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "access/catalogue.hpp"
#include "access/exposure_state.hpp"
#include "access/follower.hpp"
#include "core/live_layout.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"
#include "core/stop.hpp"
#include "forward/ammonia_payload.hpp"
#include "forward/broker_link.hpp"
#include "forward/cursor_saver.hpp"
#include "forward/cursor_store.hpp"
#include "forward/mqtt_packets.hpp"
#include "forward/retained_messages.hpp"
#include "forward/row_payload.hpp"
#include "forward/topic.hpp"

namespace nh3::forward {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view TAG = "MQTT";
// Messages handed to the broker and not yet acknowledged. The broker acknowledges a batch as fast
// as it gets it, so the window only has to cover the round trip of a batch; measured against a
// local broker, catch-up grows up to about 1,024 and no further (see the forwarding benchmark).
constexpr std::size_t WINDOW = 1024;
// Packet identifiers in use are those of the window: they cycle over twice its size.
constexpr std::size_t ID_SPACE = 2 * WINDOW;
static_assert(ID_SPACE < 65536);
constexpr std::uint16_t KEEPALIVE_S = 30;
constexpr auto KEEPALIVE = std::chrono::seconds(KEEPALIVE_S);
constexpr int MAX_BACKOFF_S = 30;
constexpr auto CONNECT_TIMEOUT = 10s;
constexpr int LOOP_WAIT_MS = 10;
// While nothing waits for an acknowledgement, new rows wake the thread; the socket is looked at
// between waits, so a broker that goes away is noticed within this.
constexpr auto IDLE_ROWS_WAIT = 250ms;
constexpr auto IDLE_WAIT = 1s;
constexpr auto SAVE_PERIOD = 1s;
// A row's exposure averages are the exposure job's: it is normally well ahead of forwarding.
constexpr auto EXPOSURE_WAIT = 1s;

// A row handed to the client: the cursor may pass it once it and everything before it is
// acknowledged. A line that needs no acknowledgement (a row that is skipped) is acknowledged at once.
struct Pending {
    std::uint64_t end = 0;
    bool acked = false;
};

// What forwarding knows of one live file; its rows come from the follower.
struct LiveFile {
    std::string name;
    std::string topic;
    std::uint64_t generation = 0;  // the follower's generation of the file

    Cursor saved;             // as in the state folder, or handed to the saver for it
    std::uint64_t acked = 0;  // every row before this offset is acknowledged
    std::deque<Pending> pending;
    std::uint64_t first_seq = 0;  // the number of pending.front() among the rows handed out
    unsigned epoch = 0;           // rows handed out before a resend no longer move the cursor
};

// A message the broker has not acknowledged yet, by its packet identifier. A message of no live
// file (the station's status, say) has no file.
struct Slot {
    bool used = false;
    LiveFile* file = nullptr;
    unsigned epoch = 0;
    std::uint64_t seq = 0;
};

enum class Phase { Waiting, Connecting, Connected };

struct Forwarder {
    core::MqttSettings cfg;
    Options opt;
    fs::path data;
    fs::path state;
    bool state_ok = true;
    bool resave_all = false;  // the state folder was made again: every cursor is saved anew
    std::unique_ptr<CursorSaver> saver;
    std::string status_topic;
    std::string client_id;
    std::string shown_address;
    access::SubscriptionPtr rows;

    std::map<std::string, LiveFile> files;  // by file name; entries never move
    BrokerLink link;
    std::string received;  // bytes from the broker not yet read as whole packets
    Phase phase = Phase::Waiting;
    bool connect_sent = false;
    int backoff_s = 1;
    Clock::time_point next_attempt{};
    Clock::time_point connect_deadline{};
    Clock::time_point last_sent{};
    std::optional<Clock::time_point> ping_sent;
    std::vector<Slot> slots = std::vector<Slot>(ID_SPACE + 1);  // by packet identifier
    std::size_t in_flight = 0;
    std::uint16_t last_id = 0;

    std::string payload;
};

// Never destroyed at exit: the thread may still run while the process ends, and a joinable
// std::thread destroyed then would abort the process.
Forwarder* FORWARDER = nullptr;
std::thread* THREAD = nullptr;
std::atomic<bool> STOP{false};

void log(const std::string& text) { core::log_line(TAG, text); }

// ---- Cursors over the follower's rows -----------------------------------------------------------

// The state folder removed while the station runs (data/ deleted, for instance) is made again,
// with its mark that forwarding has started here: a restart then goes on from the cursors
// instead of counting from the start as a first run would.
bool remake_state(Forwarder& F) {
    std::error_code ec;
    if (fs::is_directory(F.state, ec)) return false;
    fs::create_directories(F.state, ec);
    if (ec || !mark_started(F.state)) return false;
    F.state_ok = true;
    F.resave_all = true;
    log("dossier d'état " + F.state.string() + " refait");
    return true;
}

// The saver writes it soon, and tries again while it cannot; a state folder removed meanwhile is
// made again at the next round of saves.
void save(Forwarder& F, LiveFile& f, const Cursor& c, bool wake = true) {
    F.saver->post(f.name, c, wake);
    f.saved = c;
}

// Whether the live file still holds the bytes the cursor was taken from.
bool fits(const LiveFile& f, const Cursor& c) {
    if (c.offset == 0) return true;
    auto bytes = access::live_bytes_before(f.name, c.offset, c.tail.size());
    return bytes && *bytes == c.tail;
}

void restart_from_start(Forwarder& F, LiveFile& f) {
    log("le fichier " + f.name + " a rétréci ou a été remplacé: envoi repris depuis son début");
    save(F, f, Cursor{});
    f.acked = 0;
}

LiveFile& file_named(Forwarder& F, const std::string& name) {
    LiveFile& f = F.files[name];
    if (f.name.empty()) {
        f.name = name;
        f.topic = reading_topic(F.cfg.topic, F.cfg.station_id, core::device_id_of_live_name(name).value_or(""));
        if (auto c = F.state_ok ? load_cursor(F.state, name) : std::nullopt) f.saved = *c;
        f.acked = f.saved.offset;
    }
    return f;
}

void drop_pending(LiveFile& f) {
    f.first_seq += f.pending.size();
    f.pending.clear();
    ++f.epoch;
}

// Where forwarding starts in a live file the follower hands it: after the saved cursor while the
// file still holds it, else from the file's start (saying so when rows of it were sent before).
std::uint64_t start_in(Forwarder& F, const access::FileStart& met) {
    LiveFile& f = file_named(F, met.file_name);
    f.generation = met.generation;
    drop_pending(f);
    if (f.saved.offset > 0 && fits(f, f.saved)) {
        f.acked = f.saved.offset;
    } else if (f.saved.offset > 0 || (met.again && f.acked > 0)) {
        restart_from_start(F, f);
    } else {
        f.acked = 0;
    }
    return f.acked;
}

// Rows not acknowledged are handed again, from the cursor on.
void resend_from_cursor(Forwarder& F, LiveFile& f) {
    drop_pending(f);
    access::rewind(F.rows, f.name, f.generation, f.acked);
}

void advance(LiveFile& f) {
    while (!f.pending.empty() && f.pending.front().acked) {
        f.acked = f.pending.front().end;
        f.pending.pop_front();
        ++f.first_seq;
    }
}

void pass_line(LiveFile& f, std::uint64_t end) {
    f.pending.push_back(Pending{end, true});
    advance(f);
}

void acknowledge(Forwarder& F, std::uint16_t id) {
    if (id >= F.slots.size()) return;
    Slot& slot = F.slots[id];
    if (!slot.used) return;
    const Slot was = std::exchange(slot, Slot{});
    --F.in_flight;
    if (!was.file) return;
    LiveFile& f = *was.file;
    if (was.epoch != f.epoch || was.seq < f.first_seq || was.seq - f.first_seq >= f.pending.size()) return;
    f.pending[was.seq - f.first_seq].acked = true;
    advance(f);
}

// ---- The connection ---------------------------------------------------------------------------

std::string refusal_reason(int connack) {
    switch (connack) {
        case 1: return "version du protocole refusée";
        case 2: return "identifiant client refusé";
        case 3: return "broker indisponible";
        case 4: return "identifiant ou mot de passe incorrect";
        case 5: return "non autorisé (identifiant ou mot de passe refusé)";  // what brokers answer to bad credentials
        default: return "code " + std::to_string(connack);
    }
}

// Ends the connection (or the attempt): rows not acknowledged are sent again from the cursors.
void tear_down(Forwarder& F) {
    F.link.close();
    F.received.clear();
    F.phase = Phase::Waiting;
    std::fill(F.slots.begin(), F.slots.end(), Slot{});
    F.in_flight = 0;
    F.ping_sent.reset();
    for (auto& [name, f] : F.files) resend_from_cursor(F, f);
}

void schedule_retry(Forwarder& F) {
    F.next_attempt = Clock::now() + std::chrono::seconds(F.backoff_s);
    F.backoff_s = std::min(F.backoff_s * 2, MAX_BACKOFF_S);
}

void connection_failed(Forwarder& F, const std::string& reason) {
    tear_down(F);
    log("connexion perdue (" + reason + "), nouvel essai dans " + std::to_string(F.backoff_s) + " s");
    schedule_retry(F);
}

void refused(Forwarder& F, int connack) {
    tear_down(F);
    log("refusé: " + refusal_reason(connack));
    schedule_retry(F);
}

void begin_connect(Forwarder& F) {
    if (auto failed = F.link.open(F.cfg.host, F.cfg.port, F.cfg.tls)) {
        connection_failed(F, *failed);
        return;
    }
    F.phase = Phase::Connecting;
    F.connect_sent = false;
    F.connect_deadline = Clock::now() + CONNECT_TIMEOUT;
}

// Queues one message for the broker with QoS 1, in the next write; it holds a place in the window
// until the broker acknowledges it. Rows come through here with their file; any other message
// forwarding carries (the station's status) without one. False while not connected.
bool queue_message(Forwarder& F, std::string_view topic, std::string_view payload, bool retain,
                   LiveFile* file = nullptr) {
    if (F.phase != Phase::Connected) return false;
    std::uint16_t id = F.last_id;
    do {
        id = static_cast<std::uint16_t>(id >= ID_SPACE ? 1 : id + 1);
    } while (F.slots[id].used);
    F.last_id = id;
    mqtt::append_publish(F.link.out(), topic, payload, id, retain);
    Slot& slot = F.slots[id];
    slot.used = true;
    slot.file = file;
    if (file) {
        slot.epoch = file->epoch;
        slot.seq = file->first_seq + file->pending.size();
    }
    ++F.in_flight;
    return true;
}

// The other jobs' retained messages (the alarms' states) go out with the rows, QoS 1, within the
// same window (the packet identifiers are those of the window).
void queue_retained(Forwarder& F, bool all) {
    forward::send_retained(
        [&F](const std::string& topic, const std::string& payload) {
            return F.in_flight < WINDOW && queue_message(F, topic, payload, true);
        },
        all);
}

void connected(Forwarder& F) {
    F.phase = Phase::Connected;
    F.backoff_s = 1;
    log("connecté à " + F.shown_address);
    queue_message(F, F.status_topic, "online", true);
    queue_retained(F, true);
}

// Hands the followed rows to the broker while the window has room, all in the next write.
void pump(Forwarder& F) {
    while (F.in_flight < WINDOW) {
        std::vector<access::FollowedRows> batches = access::take_rows(F.rows, WINDOW - F.in_flight);
        if (batches.empty()) return;
        for (const access::FollowedRows& b : batches) {
            LiveFile& f = file_named(F, b.file_name);
            if (b.generation != f.generation) continue;  // handed before the file changed
            static const std::vector<std::string> LAYOUT(core::LIVE_COLUMNS.begin(), core::LIVE_COLUMNS.end());
            const std::vector<std::string>& columns = b.columns ? *b.columns : LAYOUT;
            for (const access::FollowedRow& row : b.rows) {
                if (!row.taken || !row_payload(columns, row.fields, F.payload)) {
                    log(f.name + ": ligne de " + std::to_string(row.field_count) + " champs ignorée (l'en-tête en a " +
                        std::to_string(columns.size()) + ")");
                    pass_line(f, row.end);
                    continue;
                }
                append_ammonia_json(F.payload, columns, row.fields, *access::current_calibrations(),
                                    access::exposure_at_row(b.device_id, b.generation, row.end, EXPOSURE_WAIT));
                queue_message(F, f.topic, F.payload, false, &f);
                f.pending.push_back(Pending{row.end, false});
            }
        }
    }
}

// Reads the whole packets received so far. False when the connection ended.
bool handle_packets(Forwarder& F) {
    std::string_view in = F.received;
    std::size_t at = 0;
    while (true) {
        mqtt::Packet packet;
        std::size_t used = 0;
        const mqtt::ReadResult r = mqtt::read_packet(in.substr(at), packet, used);
        if (r == mqtt::ReadResult::need_more) break;
        if (r == mqtt::ReadResult::malformed) {
            connection_failed(F, "erreur de protocole");
            return false;
        }
        at += used;
        switch (static_cast<mqtt::PacketType>(packet.type)) {
            case mqtt::PacketType::puback: acknowledge(F, mqtt::puback_id(packet)); break;
            case mqtt::PacketType::pingresp: F.ping_sent.reset(); break;
            case mqtt::PacketType::connack: {
                const int code = mqtt::connack_code(packet);
                if (F.phase != Phase::Connecting || code < 0) {
                    connection_failed(F, "erreur de protocole");
                    return false;
                }
                if (code > 0) {
                    refused(F, code);
                    return false;
                }
                connected(F);
                break;
            }
            default: break;  // nothing else is asked for
        }
    }
    F.received.erase(0, at);
    return true;
}

// Once the TCP (and TLS) connection is up, the MQTT one is asked for.
void send_connect(Forwarder& F) {
    mqtt::ConnectFields fields;
    fields.client_id = F.client_id;
    fields.keepalive_s = KEEPALIVE_S;
    fields.username = F.cfg.username;
    fields.password = F.cfg.password;
    fields.will_topic = F.status_topic;
    fields.will_payload = "offline";
    mqtt::append_connect(F.link.out(), fields);
    F.connect_sent = true;
}

// Sends what is queued, a ping when the line was quiet for the keep-alive period. False when the
// connection ended.
bool send_queued(Forwarder& F) {
    const auto now = Clock::now();
    if (F.phase == Phase::Connected && !F.ping_sent && now - F.last_sent >= KEEPALIVE) {
        mqtt::append_pingreq(F.link.out());
        F.ping_sent = now;
    }
    if (!F.link.has_output()) return true;
    if (auto failed = F.link.flush()) {
        connection_failed(F, *failed);
        return false;
    }
    F.last_sent = now;
    return true;
}

// Waits for the broker (or, with nothing in flight, for new rows) and takes what came. False when
// the connection ended.
bool wait_and_receive(Forwarder& F, int wait_ms) {
    if (F.phase == Phase::Connected && F.in_flight == 0 && !F.link.has_output() && !F.ping_sent) {
        access::wait_for_rows(F.rows,
                              std::min<std::chrono::milliseconds>(IDLE_ROWS_WAIT, std::chrono::milliseconds(wait_ms)));
        wait_ms = 0;
    }
    pollfd p{F.link.fd(), F.link.wanted_events(), 0};
    if (::poll(&p, 1, wait_ms) <= 0) return true;
    if (!F.link.established()) {
        if (auto failed = F.link.advance()) {
            connection_failed(F, *failed);
            return false;
        }
        return true;
    }
    if ((p.revents & (POLLIN | POLLERR | POLLHUP)) == 0) return true;
    if (auto failed = F.link.receive(F.received)) {
        connection_failed(F, *failed);
        return false;
    }
    return handle_packets(F);
}

// One turn of a connection: what may go goes in one write, then one wait for what comes back.
void connection_turn(Forwarder& F) {
    if (F.phase == Phase::Connecting) {
        if (Clock::now() >= F.connect_deadline) {
            connection_failed(F, "délai dépassé");
            return;
        }
        if (F.link.established() && !F.connect_sent) send_connect(F);
    }
    if (F.phase == Phase::Connected) {
        if (F.ping_sent && Clock::now() - *F.ping_sent >= KEEPALIVE) {
            connection_failed(F, "le broker ne répond plus");
            return;
        }
        // The alarms' states first: a backlog of rows must not hold them.
        queue_retained(F, false);
        pump(F);
    }
    if (!send_queued(F)) return;
    wait_and_receive(
        F, F.phase == Phase::Connected && F.in_flight == 0 ? static_cast<int>(IDLE_ROWS_WAIT.count()) : LOOP_WAIT_MS);
}

// Hands every changed cursor to the saver, whose thread writes them through to the disk, so that
// the rows and the alarms' states go on meanwhile.
void save_progress(Forwarder& F) {
    remake_state(F);
    const bool all = std::exchange(F.resave_all, false);
    bool handed = false;
    for (auto& [name, f] : F.files) {
        if (f.acked == f.saved.offset && !all) continue;
        // Never take a cursor's bytes from a file that has just been replaced: the next start
        // checks them against the file.
        auto tail = access::live_bytes_before(f.name, f.generation, f.acked, CURSOR_TAIL);
        if (!tail) continue;
        save(F, f, Cursor{f.acked, *tail}, false);
        handed = true;
    }
    if (handed) F.saver->wake();
}

void report_lag(Forwarder& F) {
    bool lagging = F.phase != Phase::Connected || F.in_flight >= WINDOW;
    if (!lagging) return;
    std::vector<std::pair<std::string, std::uint64_t>> positions;
    for (auto& [name, f] : F.files) positions.emplace_back(name, f.acked);
    std::uint64_t rows = access::rows_after(positions);
    if (rows > 0) log(std::to_string(rows) + " lignes en attente d'envoi au broker");
}

void say_offline_and_leave(Forwarder& F) {
    if (F.phase == Phase::Connected) {
        // Rows the broker has already are acknowledged first, so the saved cursors stand after them.
        const auto acked_by = Clock::now() + 1s;
        while (F.phase == Phase::Connected && F.in_flight > 0 && Clock::now() < acked_by) {
            if (send_queued(F)) wait_and_receive(F, 50);
        }
    }
    if (F.phase == Phase::Connected) {
        queue_message(F, F.status_topic, "offline", true);
        mqtt::append_disconnect(F.link.out());
        // The broker closes its side once it has read the goodbye.
        const auto until = Clock::now() + 1s;
        while (F.phase == Phase::Connected && Clock::now() < until) {
            if (!send_queued(F)) break;
            pollfd p{F.link.fd(), F.link.wanted_events(), 0};
            if (::poll(&p, 1, 50) > 0 && (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
                if (F.link.receive(F.received)) break;
                F.received.clear();
            }
        }
    }
    tear_down(F);
}

void run(Forwarder& F) {
    // A broker that closes its side must not end the station: writes then fail with EPIPE.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    auto now = Clock::now();
    auto next_save = now + SAVE_PERIOD, next_lag = now + F.opt.lag_period;
    while (!STOP.load()) {
        now = Clock::now();
        if (!F.link.is_open() && now >= F.next_attempt) begin_connect(F);
        if (F.link.is_open()) {
            connection_turn(F);
        } else {
            // Nothing to send to: wait for the next attempt (or the stop); rows wait in the files.
            auto wait = std::min<Clock::duration>(IDLE_WAIT, F.next_attempt - now);
            if (wait > Clock::duration::zero()) {
                access::wait_for_rows(F.rows, std::chrono::duration_cast<std::chrono::milliseconds>(wait));
            }
        }
        now = Clock::now();
        if (now >= next_save) {
            save_progress(F);
            next_save = now + SAVE_PERIOD;
        }
        if (now >= next_lag) {
            report_lag(F);
            next_lag += F.opt.lag_period;
        }
    }
    say_offline_and_leave(F);
    save_progress(F);
    F.saver->finish();
}

std::string shown_address(const core::MqttSettings& s) {
    std::string host = s.host.find(':') != std::string::npos ? "[" + s.host + "]" : s.host;
    return host + ":" + std::to_string(s.port);
}

}  // namespace

void start_forwarding(const core::MqttSettings& settings, Options options) {
    if (FORWARDER) return;
    auto F = std::make_unique<Forwarder>();
    F->cfg = settings;
    F->opt = options;
    F->data = core::settings().DATA_DIR;
    F->state = state_dir(F->data);
    F->status_topic = status_topic(settings.topic, settings.station_id);
    F->client_id = "nh3-station-" + settings.station_id;
    F->shown_address = shown_address(settings);
    F->saver = std::make_unique<CursorSaver>(F->state, [](const std::string& text) { log(text); });
    std::error_code ec;
    fs::create_directories(F->state, ec);
    if (ec) {
        F->state_ok = false;
        log("dossier d'état " + F->state.string() + " impossible à créer (" + ec.message() +
            "): les curseurs restent en mémoire");
    }
    if (F->state_ok && !is_started(F->state)) {
        // The first time, with MQTT_FROM=now: rows already there are not sent.
        if (!F->cfg.from_start) {
            for (const std::string& id : access::list_devices()) {
                const std::string name = core::live_file_name(id);
                if (auto at_end = cursor_at(F->data / name, end_of_last_line(F->data / name))) {
                    save_cursor(F->state, name, *at_end);
                }
            }
        }
        mark_started(F->state);
    }
    access::start_follower();
    Forwarder* raw = F.get();
    access::SubscriberOptions subscriber;
    subscriber.name = "forward";
    subscriber.start_at = [raw](const access::FileStart& met) { return start_in(*raw, met); };
    F->rows = access::subscribe(std::move(subscriber));
    wake_on_retained([rows = F->rows] { access::wake(rows); });
    STOP = false;
    FORWARDER = F.release();
    THREAD = new std::thread([] { run(*FORWARDER); });
    // An orderly stop says "offline" and saves the cursors before the process ends.
    static bool hooked = false;
    if (!hooked) core::at_stop(core::StopStage::finish_writes, [] { stop_forwarding(); });
    hooked = true;
}

void stop_forwarding() {
    if (!FORWARDER) return;
    STOP = true;
    wake_on_retained({});
    access::wake(FORWARDER->rows);
    THREAD->join();
    delete THREAD;
    THREAD = nullptr;
    access::unsubscribe(FORWARDER->rows);
    delete FORWARDER;
    FORWARDER = nullptr;
}

}  // namespace nh3::forward
