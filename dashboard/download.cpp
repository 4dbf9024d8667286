/*
 * Builds the CSV of the selected boards' rows, either whole in memory or as a stream pulled piece
 * by piece through `next`. on_download answers a short window with the text itself and a longer
 * one with a link, whose ticket stands for a request stored in a table shared under TICKETS_LOCK.
 * take_view_download later takes that request out and opens the rows afresh. Both ways go through
 * open_view_file, which falls back on the kept rows when open_window_rows gives no reader.
 */
#include "dashboard/download.hpp"

#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <random>

#include "access/csv_text.hpp"
#include "access/window_rows.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "dashboard/handlers.hpp"
#include "dashboard/view_controls.hpp"

namespace nh3::dashboard {

using nlohmann::json;

// NH3 comes last, after the reading's own columns: empty for a board without calibration.
const std::vector<std::string> VIEW_COLUMNS = {"deviceId", "t_pc",  "ts_ms", "freq_hz", "r2_ohm", "t_c",
                                               "rh_pct",   "p_hpa", "vbat",  "soc",     "nh3_ppm"};

namespace {

// Rows per piece of a streamed file: about 300 kB of text.
constexpr std::size_t PIECE_ROWS = 3000;
// A ticket serves within this time of its handler answer; at most this many wait at once.
constexpr auto TICKET_LIFE = std::chrono::seconds(60);
constexpr std::size_t MOST_TICKETS = 16;

// Boards "A1" and "B2" give NH3_view_A1-B2_ followed by the local time and ".csv". The time is
// that of the call, so two calls for the same selection a second apart give different names.
std::string view_file_name(const std::vector<std::string>& selection) {
    std::string name = "NH3_view_";
    for (std::size_t i = 0; i < selection.size(); ++i) {
        if (i > 0) name += '-';
        name += selection[i];
    }
    std::tm tm = core::local_tm(core::now());
    char stamp[32];
    // The stamp takes 15 characters, well within the buffer; strftime returns the length written,
    // which is what gets appended.
    std::size_t n = std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm);
    name += '_';
    name.append(stamp, n);
    name += ".csv";
    return name;
}

// A read that found rows out of place or a file replaced says so once it is over.
void log_trouble(const nh3::access::WindowRowsTrouble& trouble) {
    if (trouble.late_rows > 0) {
        core::log_line("APP",
                       "téléchargement: " + std::to_string(trouble.late_rows) +
                           " lignes dont l'heure PC recule de plus de 2 h, données après des lignes plus récentes");
    }
    for (const std::string& id : trouble.cut_short) {
        core::log_line(
            "APP", "téléchargement: live_" + id + ".csv remplacé ou illisible pendant la lecture, fichier incomplet");
    }
}

// The whole file as one stream piece: a file read whole at every call is in memory anyway.
ViewFileStream stream_of(ViewFile file) {
    // Held by a shared pointer because std::function needs a copyable callable: copies of the
    // stream then share one text instead of duplicating it. The first call hands over everything
    // and answers false.
    auto content = std::make_shared<std::string>(std::move(file.content));
    return ViewFileStream{std::move(file.filename), [content](std::string& out) {
                              out += *content;
                              content->clear();
                              return false;
                          }};
}

// What a link reads when it is fetched: only the request is kept meanwhile, so waiting links hold
// next to no memory.
struct PendingDownload {
    std::string filename;
    std::vector<std::string> selection;
    nh3::access::ViewSpec wanted;
    std::chrono::steady_clock::time_point made;
};

// Guards the map behind tickets(). The sweep of stale tickets and the lookup or insertion that
// follows happen under one hold, so no other request changes the map in between.
std::mutex TICKETS_LOCK;
std::map<std::string, PendingDownload, std::less<>>& tickets() {
    static std::map<std::string, PendingDownload, std::less<>> pending;
    return pending;
}

// The caller must hold TICKETS_LOCK. There is no timer: stale tickets go only when another one is
// handed out or fetched. A ticket aged exactly TICKET_LIFE still serves, as the comparison is
// strict.
void forget_stale_tickets(std::chrono::steady_clock::time_point now) {
    auto& pending = tickets();
    for (auto it = pending.begin(); it != pending.end();) {
        // erase gives the iterator after the removed entry; advancing an erased iterator would be
        // undefined.
        it = now - it->second.made > TICKET_LIFE ? pending.erase(it) : std::next(it);
    }
}

// Four 32-bit words written as 8 hexadecimal digits each make a ticket of 32 characters. The
// lowest digit comes first: the word 0x1a is written "a1000000". The random device is shared by
// all calls, hence a lock of its own.
std::string new_ticket() {
    static std::random_device device;
    static std::mutex lock;
    std::lock_guard guard(lock);
    std::string ticket;
    constexpr char HEX[] = "0123456789abcdef";
    for (int word = 0; word < 4; ++word) {
        std::uint32_t bits = device();
        for (int k = 0; k < 8; ++k, bits >>= 4) ticket += HEX[bits & 15];
    }
    return ticket;
}

// The URL where the browser fetches the file, or nothing when too many wait.
std::optional<std::string> hand_out(PendingDownload pending) {
    // The life of the ticket counts from here, whatever time the caller put in `made`.
    pending.made = std::chrono::steady_clock::now();
    std::string ticket = new_ticket();
    std::lock_guard lock(TICKETS_LOCK);
    // Stale tickets are swept before the count, so links nobody fetched don't use up the places of
    // new ones.
    forget_stale_tickets(pending.made);
    if (tickets().size() >= MOST_TICKETS) return std::nullopt;
    tickets()[ticket] = std::move(pending);
    return std::string(DOWNLOAD_PATH) + ticket;
}

}  // namespace

std::optional<ViewFileStream> open_view_file(const std::vector<std::string>& selection,
                                             const nh3::access::ViewSpec& wanted) {
    if (selection.empty()) return std::nullopt;
    // The reader is shared because the returned closure outlives this call and keeps the files'
    // reading state until the stream is dropped.
    std::shared_ptr<nh3::access::WindowRows> rows = nh3::access::open_window_rows(selection, wanted);
    if (!rows) {
        // Without a piecewise reader, the file is made from the kept rows and served as a stream
        // of one piece, so callers handle a single kind of answer.
        std::optional<ViewFile> whole = build_view_file_from_kept(selection, wanted);
        if (!whole) return std::nullopt;
        return stream_of(std::move(*whole));
    }
    // Asked before the first piece, so an empty view gives no file rather than one with only a
    // header line.
    if (nh3::access::window_rows_done(*rows)) return std::nullopt;
    // Shared like the reader: a copy of the closure must know that the header was already written.
    auto header = std::make_shared<bool>(true);
    return ViewFileStream{view_file_name(selection), [rows, header](std::string& out) {
                              if (*header) {
                                  out += nh3::access::csv_header(VIEW_COLUMNS);
                                  *header = false;
                              }
                              nh3::access::Table piece = nh3::access::next_window_rows(*rows, PIECE_ROWS);
                              nh3::access::append_csv_rows(out, piece, VIEW_COLUMNS);
                              const bool more = !nh3::access::window_rows_done(*rows);
                              // The counts are complete only after the last piece. A stream
                              // dropped before its end logs nothing.
                              if (!more) log_trouble(nh3::access::window_rows_trouble(*rows));
                              return more;
                          }};
}

std::optional<ViewFile> build_view_file(const std::vector<std::string>& selection,
                                        const nh3::access::ViewSpec& wanted) {
    std::optional<ViewFileStream> stream = open_view_file(selection, wanted);
    if (!stream) return std::nullopt;
    ViewFile file;
    file.filename = std::move(stream->filename);
    // Each call appends to the same text, so the loop needs no body. The last piece is appended by
    // the very call that answers false.
    while (stream->next(file.content)) {}
    return file;
}

std::optional<ViewFile> build_view_file_from_kept(const std::vector<std::string>& selection,
                                                  const nh3::access::ViewSpec& wanted) {
    if (selection.empty()) return std::nullopt;
    // Goes through the view step's shaping instead of the file reader, so the rows come as one
    // table already cut and smoothed.
    nh3::access::TablePtr view = nh3::access::shape_rows(selection, wanted).table;
    if (view->empty()) return std::nullopt;

    ViewFile file;
    file.filename = view_file_name(selection);
    file.content = nh3::access::csv_header(VIEW_COLUMNS);
    // Room for about 96 characters a row, an estimate that spares repeated growth: 10,000 rows
    // reserve some 960 kB. Longer rows still fit, at the cost of a reallocation.
    file.content.reserve(file.content.size() + view->rows * 96);
    nh3::access::append_csv_rows(file.content, *view, VIEW_COLUMNS);
    return file;
}

std::optional<ViewFile> build_view_file(const std::vector<std::string>& selection, long long window_minutes,
                                        long long smooth_points, const nh3::access::ClearMarks& clear_marks) {
    nh3::access::ViewSpec wanted;
    wanted.window_minutes = static_cast<double>(window_minutes);
    wanted.smooth = smooth_points;
    wanted.clear = clear_marks;
    return build_view_file(selection, wanted);
}

json on_download(const json& inputs) {
    std::vector<std::string> ids = selection(inputs);
    nh3::access::ViewSpec wanted;
    wanted.window_minutes = static_cast<double>(window_minutes(inputs));
    wanted.smooth = smooth_points(inputs);
    wanted.clear = clear_marks(inputs, ids);
    // A window of exactly the limit is still sent whole inside the answer; only a longer one
    // becomes a link.
    if (!(wanted.window_minutes > nh3::access::LONGEST_RAW_WINDOW_MINUTES)) {
        std::optional<ViewFile> file = build_view_file(ids, wanted);
        if (!file) return json::object();  // no change: no file offered
        return {{"download.data", {{"filename", std::move(file->filename)}, {"content", std::move(file->content)}}}};
    }
    // Whether the window has rows is known now; they are read when the link is fetched.
    std::optional<ViewFileStream> stream = open_view_file(ids, wanted);
    if (!stream) return json::object();
    std::string filename = stream->filename;
    // Opening served only to learn whether there are rows and to get the name. The reader is
    // dropped here, so a waiting link keeps no reading state.
    stream.reset();
    std::optional<std::string> url = hand_out(PendingDownload{filename, ids, wanted, {}});
    if (!url) throw std::runtime_error("too many downloads waiting");  // a failed call offers nothing
    return {{"download.data", {{"filename", std::move(filename)}, {"url", std::move(*url)}}}};
}

// The ticket is removed under the same lock that finds it, so of two simultaneous fetches only one
// gets the file.
std::optional<ViewFileStream> take_view_download(std::string_view ticket) {
    PendingDownload pending;
    {
        std::lock_guard lock(TICKETS_LOCK);
        forget_stale_tickets(std::chrono::steady_clock::now());
        auto it = tickets().find(ticket);
        if (it == tickets().end()) return std::nullopt;
        pending = std::move(it->second);
        tickets().erase(it);
    }
    // The lock is released by now, so a slow opening holds back no other ticket. The ticket is
    // already spent, even when no row is left.
    std::optional<ViewFileStream> stream = open_view_file(pending.selection, pending.wanted);
    // Keeps the name announced with the link; the fresh one would carry the time of the fetch.
    if (stream) stream->filename = std::move(pending.filename);
    return stream;
}

void register_download_handler() { register_handler("on_download", on_download); }

}  // namespace nh3::dashboard
