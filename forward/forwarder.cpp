#include "forward/forwarder.hpp"

#include <fcntl.h>
#include <mosquitto.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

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

#include "core/log.hpp"
#include "core/settings.hpp"
#include "core/stop.hpp"
#include "forward/cursor_store.hpp"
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
constexpr std::size_t CHUNK = 1 << 20;
constexpr int KEEPALIVE_S = 30;
constexpr int MAX_BACKOFF_S = 30;
constexpr auto CONNECT_TIMEOUT = 10s;
constexpr int LOOP_WAIT_MS = 50;
constexpr auto POLL_PERIOD = 50ms;
constexpr auto SCAN_PERIOD = 500ms;
constexpr auto SAVE_PERIOD = 1s;
constexpr std::string_view PREFIX = "live_";
constexpr std::string_view SUFFIX = ".csv";
constexpr std::string_view DEFAULT_COLUMNS = "t_pc,ts_ms,freq_hz,r2_ohm,t_c,rh_pct,p_hpa,vbat,soc,deviceId,src";
const char* const SYSTEM_CA_FOLDER = "/etc/ssl/certs";

// A row handed to the client (mid >= 0), or a line that needs no acknowledgement (the header, a
// blank line, a row that is skipped): the cursor may pass it once everything before it is through.
struct Pending {
    std::uint64_t end = 0;
    int mid = -1;
    bool acked = false;
};

struct LiveFile {
    std::string name;
    std::string topic;
    fs::path path;
    bool present = false;
    bool known = false;  // dev and ino were seen once
    dev_t dev{};
    ino_t ino{};
    std::uint64_t size = 0;

    Cursor saved;             // as in the state folder
    std::uint64_t acked = 0;  // every row before this offset is acknowledged
    std::uint64_t sent = 0;   // every row before this offset is handed to the client
    std::string buf;          // file bytes from buf_at on
    std::uint64_t buf_at = 0;
    std::size_t pos = 0;  // index of `sent` in buf
    std::vector<std::string> columns;
    bool has_header = false;
    std::deque<Pending> pending;
    unsigned generation = 0;  // rows handed out before a rewind no longer move the cursor
};

struct Slot {
    LiveFile* file;
    unsigned generation;
};

enum class Phase { Waiting, Connecting, Connected };

struct Forwarder {
    core::MqttSettings cfg;
    Options opt;
    fs::path data;
    fs::path state;
    bool state_ok = true;
    bool initializing = false;
    bool resave_all = false;                  // the state folder was made again: every cursor is saved anew
    Clock::time_point save_failure_logged{};  // failed saves are logged once a minute while they fail
    bool save_failing = false;
    std::string status_topic;
    std::string client_id;
    std::string shown_address;

    std::map<std::string, LiveFile> files;  // by file name; entries never move
    mosquitto* mosq = nullptr;
    Phase phase = Phase::Waiting;
    int backoff_s = 1;
    int connack = -1;
    bool dropped = false;
    Clock::time_point next_attempt{};
    Clock::time_point connect_deadline{};
    std::unordered_map<int, Slot> in_flight;
    std::size_t first_file = 0;  // the file served first, in turn, so a long backlog starves none

    std::vector<std::string> fields;
    std::string payload;
};

// Never destroyed at exit: the thread may still run while the process ends, and a joinable
// std::thread destroyed then would abort the process.
Forwarder* FORWARDER = nullptr;
std::thread* THREAD = nullptr;
std::atomic<bool> STOP{false};

void log(const std::string& text) { core::log_line(TAG, text); }

// ---- Following the live files -----------------------------------------------------------------

void rewind(LiveFile& f) {
    f.sent = f.acked;
    f.buf.clear();
    f.buf_at = f.sent;
    f.pos = 0;
    f.has_header = false;
    f.pending.clear();
    ++f.generation;
}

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

void restart_from_start(Forwarder& F, LiveFile& f) {
    log("le fichier " + f.name + " a rétréci ou a été remplacé: envoi repris depuis son début");
    save(F, f, Cursor{});
    f.saved = Cursor{};
    f.acked = 0;
    rewind(f);
}

// The file at the path is no longer the one followed (another inode, or shorter than what was
// read): go on from the saved cursor when the file still holds it, else from its start.
void file_changed(Forwarder& F, LiveFile& f) {
    if (f.saved.offset > 0 && cursor_fits(f.path, f.saved)) {
        f.acked = f.saved.offset;
        rewind(f);
    } else if (f.saved.offset > 0 || f.acked > 0) {
        restart_from_start(F, f);
    } else {
        rewind(f);  // nothing was sent from it yet
    }
}

void poll(Forwarder& F, LiveFile& f) {
    struct stat st {};
    if (::stat(f.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        f.present = false;
        return;
    }
    auto size = static_cast<std::uint64_t>(st.st_size);
    bool other = f.known && (st.st_ino != f.ino || st.st_dev != f.dev);
    f.present = true;
    f.known = true;
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    f.size = size;
    if (other || size < f.sent || size < f.acked) file_changed(F, f);
}

void add_file(Forwarder& F, const std::string& name) {
    LiveFile& f = F.files[name];
    f.name = name;
    f.path = F.data / name;
    std::string id = name.substr(PREFIX.size(), name.size() - PREFIX.size() - SUFFIX.size());
    f.topic = reading_topic(F.cfg.topic, F.cfg.station_id, id);
    if (auto c = F.state_ok ? load_cursor(F.state, name) : std::nullopt) {
        if (cursor_fits(f.path, *c)) {
            f.saved = *c;
        } else {
            restart_from_start(F, f);
        }
    } else if (F.initializing && !F.cfg.from_start) {
        // The first time, with MQTT_FROM=now: rows already there are not sent.
        if (auto at_end = cursor_at(f.path, end_of_last_line(f.path))) save(F, f, *at_end);
    }
    f.acked = f.saved.offset;
    rewind(f);
    poll(F, f);
}

void scan(Forwarder& F) {
    std::error_code ec;
    fs::directory_iterator it(F.data, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.size() < PREFIX.size() + SUFFIX.size() || !name.starts_with(PREFIX) || !name.ends_with(SUFFIX))
            continue;
        if (F.files.count(name) == 0) add_file(F, name);
    }
}

// Reads more of the file after what is in the buffer; false when there is nothing more yet.
bool refill(LiveFile& f) {
    if (f.pos > 0) {
        f.buf.erase(0, f.pos);
        f.buf_at += f.pos;
        f.pos = 0;
    }
    std::uint64_t read_at = f.buf_at + f.buf.size();
    if (!f.present || read_at >= f.size) return false;
    int fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool same = ::fstat(fd, &st) == 0 && st.st_ino == f.ino && st.st_dev == f.dev;
    std::size_t got = 0;
    if (same) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK, f.size - read_at));
        std::size_t old = f.buf.size();
        f.buf.resize(old + want);
        while (got < want) {
            ssize_t n = ::pread(fd, f.buf.data() + old + got, want - got, static_cast<off_t>(read_at + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        f.buf.resize(old + got);
    }
    ::close(fd);
    return got > 0;
}

// The header of a file followed from the middle: its first line that is not blank.
void read_header(Forwarder& F, LiveFile& f) {
    f.has_header = true;
    split_fields(DEFAULT_COLUMNS, F.fields);
    f.columns = F.fields;
    int fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    std::string head(65536, '\0');
    ssize_t n = ::pread(fd, head.data(), head.size(), 0);
    ::close(fd);
    if (n <= 0) return;
    std::string_view rest(head.data(), static_cast<std::size_t>(n));
    while (auto cut = cut_row(rest)) {
        if (!cut->blank) {
            split_fields(cut->text, F.fields);
            f.columns = F.fields;
            return;
        }
        rest.remove_prefix(cut->next);
    }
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
    if (slot.generation != f.generation) return;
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
    for (auto& [name, f] : F.files) rewind(f);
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
    if (rc != MOSQ_ERR_SUCCESS) connection_failed(F, failure_reason(rc, errno));
}

// Publishes the file's next rows while the window has room. False when the connection failed.
bool pump(Forwarder& F, LiveFile& f) {
    if (!f.present) return true;
    if (!f.has_header && f.sent > 0) read_header(F, f);
    while (F.in_flight.size() < WINDOW) {
        std::string_view rest;
        if (f.pos < f.buf.size()) rest = std::string_view(f.buf).substr(f.pos);
        auto cut = cut_row(rest);
        if (!cut) {
            if (refill(f)) continue;
            // All of the file is read: a row torn inside a quoted field is passed, not waited on.
            cut = cut_torn_row(f.pos < f.buf.size() ? std::string_view(f.buf).substr(f.pos) : std::string_view());
            if (!cut) break;
            f.pos += cut->next;
            f.sent += cut->next;
            log(f.name + ": ligne coupée ignorée (un champ entre guillemets jamais fermé)");
            pass_line(f, f.sent);
            continue;
        }
        std::uint64_t end = f.sent + cut->next;
        std::string_view text = cut->text;
        f.pos += cut->next;
        f.sent = end;
        if (cut->blank) {
            pass_line(f, end);
            continue;
        }
        split_fields(text, F.fields);
        if (!f.has_header) {
            f.columns = F.fields;
            f.has_header = true;
            pass_line(f, end);
            continue;
        }
        if (!row_payload(f.columns, F.fields, F.payload)) {
            log(f.name + ": ligne de " + std::to_string(F.fields.size()) + " champs ignorée (l'en-tête en a " +
                std::to_string(f.columns.size()) + ")");
            pass_line(f, end);
            continue;
        }
        int mid = 0;
        int rc = mosquitto_publish(F.mosq, &mid, f.topic.c_str(), static_cast<int>(F.payload.size()), F.payload.data(),
                                   1, false);
        if (rc != MOSQ_ERR_SUCCESS) {
            connection_failed(F, failure_reason(rc, errno));
            return false;
        }
        f.pending.push_back(Pending{end, mid, false});
        F.in_flight[mid] = Slot{&f, f.generation};
    }
    return true;
}

void save_progress(Forwarder& F) {
    remake_state(F);
    const bool all = std::exchange(F.resave_all, false);
    for (auto& [name, f] : F.files) {
        if (f.acked == f.saved.offset && !all) continue;
        poll(F, f);  // never take a cursor's bytes from a file that has just been replaced
        if (f.acked == f.saved.offset && !all) continue;
        if (auto c = cursor_at(f.path, f.acked)) save(F, f, *c);
    }
}

// Rows (line ends) between the cursors and the ends of the files.
std::uint64_t rows_waiting(Forwarder& F) {
    std::uint64_t rows = 0;
    std::vector<char> buf(CHUNK);
    for (auto& [name, f] : F.files) {
        if (!f.present || f.size <= f.acked) continue;
        int fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        std::uint64_t at = f.acked, lines = 0;
        while (at < f.size) {
            ssize_t n =
                ::pread(fd, buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), f.size - at)),
                        static_cast<off_t>(at));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            lines += static_cast<std::uint64_t>(std::count(buf.data(), buf.data() + n, '\n'));
            at += static_cast<std::uint64_t>(n);
        }
        ::close(fd);
        if (f.acked == 0 && lines > 0) --lines;  // the header
        rows += lines;
    }
    return rows;
}

void report_lag(Forwarder& F) {
    bool lagging = F.phase != Phase::Connected || F.in_flight.size() >= WINDOW;
    if (!lagging) return;
    std::uint64_t rows = rows_waiting(F);
    if (rows > 0) log(std::to_string(rows) + " lignes en attente d'envoi au broker");
}

void say_offline_and_leave(Forwarder& F) {
    if (F.phase == Phase::Connected) {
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
    auto next_scan = now, next_poll = now, next_save = now + SAVE_PERIOD, next_lag = now + F.opt.lag_period;
    while (!STOP.load()) {
        now = Clock::now();
        if (now >= next_scan) {
            scan(F);
            next_scan = now + SCAN_PERIOD;
        }
        if (now >= next_poll) {
            for (auto& [name, f] : F.files) poll(F, f);
            next_poll = now + POLL_PERIOD;
        }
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
            if (F.phase == Phase::Connected && !F.files.empty()) {
                std::vector<LiveFile*> order;
                for (auto& [name, f] : F.files) order.push_back(&f);
                F.first_file = (F.first_file + 1) % order.size();
                for (std::size_t i = 0; i < order.size() && F.phase == Phase::Connected; ++i) {
                    if (!pump(F, *order[(F.first_file + i) % order.size()])) break;
                }
            }
        } else {
            auto wait = std::min<Clock::duration>(POLL_PERIOD, F.next_attempt - now);
            if (wait > Clock::duration::zero()) std::this_thread::sleep_for(wait);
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
    F->initializing = F->state_ok && !is_started(F->state);
    scan(*F);
    if (F->initializing) mark_started(F->state);
    F->initializing = false;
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
    THREAD->join();
    delete THREAD;
    THREAD = nullptr;
    delete FORWARDER;
    FORWARDER = nullptr;
}

}  // namespace nh3::forward
