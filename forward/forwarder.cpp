#include "forward/forwarder.hpp"

#include <mosquitto.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <thread>
#include <unordered_map>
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
#include "forward/cursor_store.hpp"
#include "forward/retained_messages.hpp"
#include "forward/row_payload.hpp"
#include "forward/topic.hpp"

namespace nh3::forward {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view TAG = "MQTT";
// Rows handed to the broker and not yet acknowledged. libmosquitto walks its list of unacknowledged
// messages at every acknowledgement, so a larger window costs CPU per row; 256 still fills a link
// of 50 ms round trip at 5,000 rows/s.
constexpr std::size_t WINDOW = 256;
constexpr int KEEPALIVE_S = 30;
constexpr int MAX_BACKOFF_S = 30;
constexpr auto CONNECT_TIMEOUT = 10s;
constexpr int LOOP_WAIT_MS = 10;
constexpr auto IDLE_WAIT = 1s;
constexpr auto SAVE_PERIOD = 1s;
// A row's exposure averages are the exposure job's: it is normally well ahead of forwarding.
constexpr auto EXPOSURE_WAIT = 1s;
const char* const SYSTEM_CA_FOLDER = "/etc/ssl/certs";

// A row handed to the client: the cursor may pass it once it and everything before it is
// acknowledged. A line that needs no acknowledgement (a row that is skipped) is acknowledged at once.
struct Pending {
    std::uint64_t end = 0;
    int mid = -1;
    bool acked = false;
};

// What forwarding knows of one live file; its rows come from the follower.
struct LiveFile {
    std::string name;
    std::string topic;
    std::uint64_t generation = 0;  // the follower's generation of the file

    Cursor saved;             // as in the state folder
    std::uint64_t acked = 0;  // every row before this offset is acknowledged
    std::deque<Pending> pending;
    unsigned epoch = 0;  // rows handed out before a resend no longer move the cursor
};

struct Slot {
    LiveFile* file;
    unsigned epoch;
};

enum class Phase { Waiting, Connecting, Connected };

struct Forwarder {
    core::MqttSettings cfg;
    Options opt;
    fs::path data;
    fs::path state;
    bool state_ok = true;
    bool resave_all = false;                  // the state folder was made again: every cursor is saved anew
    Clock::time_point save_failure_logged{};  // failed saves are logged once a minute while they fail
    bool save_failing = false;
    std::string status_topic;
    std::string client_id;
    std::string shown_address;
    access::SubscriptionPtr rows;

    std::map<std::string, LiveFile> files;  // by file name; entries never move
    mosquitto* mosq = nullptr;
    Phase phase = Phase::Waiting;
    int backoff_s = 1;
    int connack = -1;
    bool dropped = false;
    Clock::time_point next_attempt{};
    Clock::time_point connect_deadline{};
    std::unordered_map<int, Slot> in_flight;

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

bool save(Forwarder& F, LiveFile& f, const Cursor& c) {
    bool saved = save_cursor(F.state, f.name, c);
    if (!saved && remake_state(F)) saved = save_cursor(F.state, f.name, c);
    if (!saved) {
        const int err = errno;
        const auto now = Clock::now();
        if (!F.save_failing || now - F.save_failure_logged >= 1min) {
            log("curseur de " + f.name + " non enregistré dans " + F.state.string() + " (" + std::strerror(err) +
                "): nouvel essai chaque seconde");
            F.save_failure_logged = now;
        }
        F.save_failing = true;
        return false;
    }
    F.save_failing = false;
    f.saved = c;
    return true;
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
    f.saved = Cursor{};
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

// Where forwarding starts in a live file the follower hands it: after the saved cursor while the
// file still holds it, else from the file's start (saying so when rows of it were sent before).
std::uint64_t start_in(Forwarder& F, const access::FileStart& met) {
    LiveFile& f = file_named(F, met.file_name);
    f.generation = met.generation;
    f.pending.clear();
    ++f.epoch;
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
    f.pending.clear();
    ++f.epoch;
    access::rewind(F.rows, f.name, f.generation, f.acked);
}

void advance(LiveFile& f) {
    while (!f.pending.empty() && f.pending.front().acked) {
        f.acked = f.pending.front().end;
        f.pending.pop_front();
    }
}

void pass_line(LiveFile& f, std::uint64_t end) {
    f.pending.push_back(Pending{end, -1, true});
    advance(f);
}

void acknowledge(Forwarder& F, int mid) {
    auto it = F.in_flight.find(mid);
    if (it == F.in_flight.end()) return;  // the status message
    Slot slot = it->second;
    F.in_flight.erase(it);
    LiveFile& f = *slot.file;
    if (slot.epoch != f.epoch) return;
    for (Pending& p : f.pending) {
        if (p.mid == mid) {
            p.acked = true;
            break;
        }
    }
    advance(f);
}

// ---- The connection ---------------------------------------------------------------------------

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

std::string failure_reason(int rc, int err) {
    switch (rc) {
        case MOSQ_ERR_ERRNO: return errno_reason(err);
        case MOSQ_ERR_CONN_LOST:
        case MOSQ_ERR_NO_CONN: return "connexion coupée";
        case MOSQ_ERR_EAI:
        case MOSQ_ERR_LOOKUP: return "hôte introuvable";
        case MOSQ_ERR_TLS:
        case MOSQ_ERR_TLS_HANDSHAKE: return "échec TLS";
        case MOSQ_ERR_KEEPALIVE: return "le broker ne répond plus";
        case MOSQ_ERR_PROTOCOL: return "erreur de protocole";
        default: return mosquitto_strerror(rc);
    }
}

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

void on_connect(mosquitto*, void* user, int rc) { static_cast<Forwarder*>(user)->connack = rc; }
void on_disconnect(mosquitto*, void* user, int) { static_cast<Forwarder*>(user)->dropped = true; }
void on_publish(mosquitto*, void* user, int mid) { acknowledge(*static_cast<Forwarder*>(user), mid); }

// Ends the connection (or the attempt): rows not acknowledged are sent again from the cursors.
void tear_down(Forwarder& F) {
    if (F.mosq) mosquitto_destroy(F.mosq);
    F.mosq = nullptr;
    F.phase = Phase::Waiting;
    F.in_flight.clear();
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
    F.connack = -1;
    F.dropped = false;
    F.mosq = mosquitto_new(F.client_id.c_str(), true, &F);
    if (!F.mosq) {
        connection_failed(F, "mémoire insuffisante");
        return;
    }
    mosquitto_int_option(F.mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_max_inflight_messages_set(F.mosq, 0);  // the window is ours (WINDOW)
    mosquitto_connect_callback_set(F.mosq, on_connect);
    mosquitto_disconnect_callback_set(F.mosq, on_disconnect);
    mosquitto_publish_callback_set(F.mosq, on_publish);
    if (!F.cfg.username.empty()) {
        mosquitto_username_pw_set(F.mosq, F.cfg.username.c_str(),
                                  F.cfg.password.empty() ? nullptr : F.cfg.password.c_str());
    }
    int rc = mosquitto_will_set(F.mosq, F.status_topic.c_str(), 7, "offline", 1, true);
    if (rc == MOSQ_ERR_SUCCESS && F.cfg.tls) {
        mosquitto_int_option(F.mosq, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        rc = mosquitto_tls_set(F.mosq, nullptr, SYSTEM_CA_FOLDER, nullptr, nullptr, nullptr);
    }
    int err = 0;
    if (rc == MOSQ_ERR_SUCCESS) {
        errno = 0;
        rc = mosquitto_connect_async(F.mosq, F.cfg.host.c_str(), F.cfg.port, KEEPALIVE_S);
        err = errno;
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        connection_failed(F, failure_reason(rc, err));
        return;
    }
    F.phase = Phase::Connecting;
    F.connect_deadline = Clock::now() + CONNECT_TIMEOUT;
}

void connected(Forwarder& F) {
    F.phase = Phase::Connected;
    F.backoff_s = 1;
    log("connecté à " + F.shown_address);
    int rc = mosquitto_publish(F.mosq, nullptr, F.status_topic.c_str(), 6, "online", 1, true);
    if (rc != MOSQ_ERR_SUCCESS) {
        connection_failed(F, failure_reason(rc, errno));
    } else if (!send_retained(F.mosq, true)) {
        connection_failed(F, failure_reason(MOSQ_ERR_CONN_LOST, errno));
    }
}

// Publishes the followed rows while the window has room. False when the connection failed.
bool pump(Forwarder& F) {
    while (F.in_flight.size() < WINDOW) {
        std::vector<access::FollowedRows> batches = access::take_rows(F.rows, WINDOW - F.in_flight.size());
        if (batches.empty()) return true;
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
                int mid = 0;
                int rc = mosquitto_publish(F.mosq, &mid, f.topic.c_str(), static_cast<int>(F.payload.size()),
                                           F.payload.data(), 1, false);
                if (rc != MOSQ_ERR_SUCCESS) {
                    connection_failed(F, failure_reason(rc, errno));
                    return false;
                }
                f.pending.push_back(Pending{row.end, mid, false});
                F.in_flight[mid] = Slot{&f, f.epoch};
            }
        }
    }
    return true;
}

void save_progress(Forwarder& F) {
    remake_state(F);
    const bool all = std::exchange(F.resave_all, false);
    for (auto& [name, f] : F.files) {
        if (f.acked == f.saved.offset && !all) continue;
        // Never take a cursor's bytes from a file that has just been replaced: the next start
        // checks them against the file.
        auto tail = access::live_bytes_before(f.name, f.generation, f.acked, CURSOR_TAIL);
        if (!tail) continue;
        save(F, f, Cursor{f.acked, *tail});
    }
}

void report_lag(Forwarder& F) {
    bool lagging = F.phase != Phase::Connected || F.in_flight.size() >= WINDOW;
    if (!lagging) return;
    std::vector<std::pair<std::string, std::uint64_t>> positions;
    for (auto& [name, f] : F.files) positions.emplace_back(name, f.acked);
    std::uint64_t rows = access::rows_after(positions);
    if (rows > 0) log(std::to_string(rows) + " lignes en attente d'envoi au broker");
}

void say_offline_and_leave(Forwarder& F) {
    if (F.phase == Phase::Connected) {
        // Rows the broker has already are acknowledged first, so the saved cursors stand after them.
        auto acked_by = Clock::now() + 1s;
        while (!F.in_flight.empty() && Clock::now() < acked_by && mosquitto_loop(F.mosq, 50, 1) == MOSQ_ERR_SUCCESS) {}
        mosquitto_publish(F.mosq, nullptr, F.status_topic.c_str(), 7, "offline", 1, true);
        mosquitto_disconnect(F.mosq);
        auto until = Clock::now() + 1s;
        while (Clock::now() < until && mosquitto_loop(F.mosq, 50, 1) == MOSQ_ERR_SUCCESS) {}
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
        if (!F.mosq && now >= F.next_attempt) begin_connect(F);
        if (F.mosq) {
            errno = 0;
            int rc = mosquitto_loop(F.mosq, LOOP_WAIT_MS, 1);
            int err = errno;
            if (F.connack > 0) {
                refused(F, F.connack);
            } else if (rc != MOSQ_ERR_SUCCESS || F.dropped) {
                connection_failed(F, failure_reason(rc == MOSQ_ERR_SUCCESS ? MOSQ_ERR_CONN_LOST : rc, err));
            } else if (F.phase == Phase::Connecting && F.connack == 0) {
                connected(F);
            } else if (F.phase == Phase::Connecting && Clock::now() >= F.connect_deadline) {
                connection_failed(F, "délai dépassé");
            }
            if (F.phase == Phase::Connected && !send_retained(F.mosq, false)) {
                connection_failed(F, failure_reason(MOSQ_ERR_CONN_LOST, errno));
            }
            if (F.phase == Phase::Connected) pump(F);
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
}

std::string shown_address(const core::MqttSettings& s) {
    std::string host = s.host.find(':') != std::string::npos ? "[" + s.host + "]" : s.host;
    return host + ":" + std::to_string(s.port);
}

}  // namespace

void start_forwarding(const core::MqttSettings& settings, Options options) {
    if (FORWARDER) return;
    mosquitto_lib_init();
    auto F = std::make_unique<Forwarder>();
    F->cfg = settings;
    F->opt = options;
    F->data = core::settings().DATA_DIR;
    F->state = state_dir(F->data);
    F->status_topic = status_topic(settings.topic, settings.station_id);
    F->client_id = "nh3-station-" + settings.station_id;
    F->shown_address = shown_address(settings);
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
    access::wake(FORWARDER->rows);
    THREAD->join();
    delete THREAD;
    THREAD = nullptr;
    access::unsubscribe(FORWARDER->rows);
    delete FORWARDER;
    FORWARDER = nullptr;
}

}  // namespace nh3::forward
