#include "recording/recording.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include "access/csv_text.hpp"
#include "access/shaping.hpp"
#include "access/view.hpp"
#include "core/device_id.hpp"
#include "core/number_text.hpp"
#include "core/whole_append.hpp"

namespace nh3::recording {

namespace fs = std::filesystem;
using nh3::access::Column;
using nh3::access::Kind;
using nh3::access::Table;
using nh3::access::TablePtr;

const std::vector<std::string> RECORD_COLUMNS = {"t_pc",   "ts_ms", "freq_hz", "r2_ohm", "t_c",
                                                 "rh_pct", "p_hpa", "vbat",    "soc",    "deviceId"};

namespace {

std::mutex RECORD_LOCK;

// The home folder for "~" (the current user) or "~name".
std::string home_folder(const std::string& user) {
    std::vector<char> buf(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (user.empty()) {
        if (const char* home = std::getenv("HOME")) return home;
        if (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
            throw UnknownUser("the current user has no home folder");
        }
    } else if (getpwnam_r(user.c_str(), &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
        throw UnknownUser("no user named '" + user + "'");
    }
    return found->pw_dir != nullptr ? found->pw_dir : "";
}

int digits(std::string_view s, std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return -1;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

// The earlier progress form told a reading within one PC second apart by its device time; a
// reading without one was written "-". Integral reals are written as integers.
std::string device_time_key(const Column* device_times, std::size_t row) {
    if (device_times == nullptr || device_times->missing(row)) return "-";
    std::string key;
    if (device_times->kind == Kind::Integer) {
        core::append_integer_text(key, device_times->integer[row]);
        return key;
    }
    double v = device_times->as_double(row);
    if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9.2e18) {
        core::append_integer_text(key, static_cast<std::int64_t>(v));
    } else {
        core::append_real_text(key, v);
    }
    return key;
}

bool is_new_row(const Progress& since, std::int64_t pc_time, std::uint64_t key, const Column* device_times,
                std::size_t row) {
    if (since.readings) return !since.readings->covers(pc_time, key);
    if (pc_time != since.pc_time) return pc_time > since.pc_time;
    if (!since.by_device_time) return false;  // a PC time alone: the whole second was copied
    const std::string ts = device_time_key(device_times, row);
    return std::find(since.device_times.begin(), since.device_times.end(), ts) == since.device_times.end();
}

// The progress once `rows` (new rows of one board) are copied: their latest second, and every
// reading of the board in that second that is copied now or was before (all the board's rows of
// the table in that second: a row that was not copied now was covered already).
Progress progress_after(const std::optional<Progress>& since, const Column& pc, const Column& ids,
                        const std::vector<std::uint64_t>& keys, std::string_view id,
                        const std::vector<std::size_t>& rows) {
    Progress next;
    next.pc_time = pc.integer[rows.front()];
    for (std::size_t r : rows) next.pc_time = std::max(next.pc_time, pc.integer[r]);
    nh3::access::ReceivedUpTo copied;
    copied.pc_time = next.pc_time;
    if (since && since->readings && since->readings->pc_time == next.pc_time) copied = *since->readings;
    for (std::size_t r = 0; r < keys.size(); ++r) {
        if (pc.valid[r] && pc.integer[r] == next.pc_time && ids.valid[r] && ids.text[r] == id) {
            copied.add(next.pc_time, keys[r]);
        }
    }
    next.readings = std::move(copied);
    return next;
}

}  // namespace

std::optional<Progress> parse_progress_entry(std::string_view text) {
    Progress p;
    if (text.find('#') != std::string_view::npos) {
        p.readings = nh3::access::parse_received_text(text);
        if (!p.readings) return std::nullopt;
        p.pc_time = p.readings->pc_time;
        return p;
    }
    std::string_view time = text.substr(0, text.find('|'));
    auto t = parse_progress(time);
    if (!t) return std::nullopt;
    p.pc_time = *t;
    if (time.size() == text.size()) return p;
    p.by_device_time = true;
    std::string_view list = text.substr(time.size() + 1);
    while (!list.empty()) {
        auto comma = list.find(',');
        std::string_view key = list.substr(0, comma);
        if (!key.empty()) p.device_times.emplace_back(key);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    return p;
}

std::string progress_entry_text(const Progress& progress) {
    if (progress.readings) return nh3::access::received_text(*progress.readings);
    std::string text = nh3::access::pc_time_text(progress.pc_time);
    if (!progress.by_device_time) return text;
    text += '|';
    for (std::size_t i = 0; i < progress.device_times.size(); ++i) {
        if (i > 0) text += ',';
        text += progress.device_times[i];
    }
    return text;
}

fs::path records_folder(std::optional<std::string_view> rec_dir) {
    std::string_view text = rec_dir.value_or("");
    if (text.empty()) return fs::path(".");
    if (text.front() != '~') return fs::path(text);
    std::size_t slash = text.find('/', 1);
    std::string user(text.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1));
    std::string_view rest = slash == std::string_view::npos ? std::string_view() : text.substr(slash);
    std::string home = home_folder(user);
    while (!home.empty() && home.back() == '/') home.pop_back();
    std::string out = home + std::string(rest);
    return fs::path(out.empty() ? "/" : out);
}

bool make_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    return fs::is_directory(folder, ec);
}

namespace {

enum class FolderUse { usable, not_writable, invalid };

// Made when missing; a folder this user may not make or write is told apart from a name that
// cannot be a folder (a file, a folder below a file).
FolderUse records_folder_use(const fs::path& folder) {
    std::error_code made;
    fs::create_directories(folder, made);
    std::error_code seen;
    if (!fs::is_directory(folder, seen)) {
        auto denied = [](std::error_code ec) {
            return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
                   ec == std::errc::read_only_file_system;
        };
        return denied(made) || denied(seen) ? FolderUse::not_writable : FolderUse::invalid;
    }
    return ::access(folder.c_str(), W_OK | X_OK) == 0 ? FolderUse::usable : FolderUse::not_writable;
}

}  // namespace

std::string record_file_name(std::string_view device_id, core::TimePoint when) {
    std::tm tm = core::local_tm(when);
    char date[16];
    std::size_t n = std::strftime(date, sizeof date, "%Y%m%d", &tm);
    std::string name(date, n);
    name += '_';
    name += device_id;
    name += ".csv";
    return name;
}

void hold_record_writes() { RECORD_LOCK.lock(); }

bool ensure_record_header(const fs::path& file) {
    return core::ensure_header(file, nh3::access::csv_header(RECORD_COLUMNS), RECORD_LOCK);
}

bool append_record_rows(const fs::path& file, std::string_view text) {
    return core::append_whole(file, nh3::access::csv_header(RECORD_COLUMNS), text, RECORD_LOCK) ==
           core::AppendOutcome::Written;
}

namespace {

// Appends `rows` of `table` to the board's record file of today, whole or not at all.
bool append_board_rows(const fs::path& folder, std::string_view id, const Table& table,
                       const std::vector<std::size_t>& rows) {
    fs::path board_folder = folder / fs::path(std::string(id));
    if (!make_folder(board_folder)) return false;
    fs::path file = board_folder / record_file_name(id, core::now());
    if (!ensure_record_header(file)) return false;
    std::string text;
    nh3::access::append_csv_rows(text, table, RECORD_COLUMNS, &rows);
    return append_record_rows(file, text);
}

// The new readings among handed rows as a board table like its history's: the values read from
// the same texts, `t_pc` as PC times, the device id on every row, each row's reading key.
// Rows ending at or before `window_until` are kept only within the copy window.
std::optional<Table> followed_table(std::string_view id, const std::vector<std::string>& columns,
                                    const std::vector<nh3::access::CutRow>& rows, std::uint64_t window_until) {
    const auto pc_field = std::find(columns.begin(), columns.end(), "t_pc") - columns.begin();
    const std::int64_t window_from = window_until > 0 ? nh3::access::window_start(COPY_WINDOW_MIN) : 0;
    std::string text;
    for (const nh3::access::CutRow& row : rows) {
        if (!row.taken || !row.fresh) continue;  // a copy of an earlier reading is recorded once
        if (row.end <= window_until) {
            std::optional<std::int64_t> pc;
            if (static_cast<std::size_t>(pc_field) < row.fields.size()) {
                pc = nh3::access::parse_pc_time_iso(row.fields[static_cast<std::size_t>(pc_field)]);
            }
            if (!pc || *pc < window_from) continue;
        }
        for (std::size_t c = 0; c < row.fields.size(); ++c) {
            if (c > 0) text += ',';
            nh3::access::append_csv_field(text, row.fields[c]);
        }
        text += '\n';
    }
    if (text.empty()) return std::nullopt;
    nh3::access::LiveReader reader;
    reader.set_header(columns);
    if (reader.feed(text.data(), text.data() + text.size(), true) == nh3::access::LiveReader::FAILED) {
        return std::nullopt;
    }
    std::optional<Table> table = reader.finish();
    if (!table) return std::nullopt;
    Column pc;
    pc.name = "t_pc";
    pc.kind = Kind::DateTime;
    pc.integer.assign(table->rows, 0);
    pc.valid.assign(table->rows, 0);
    if (const Column* texts = table->find("t_pc"); texts != nullptr && texts->kind == Kind::Text) {
        for (std::size_t r = 0; r < table->rows; ++r) {
            if (!texts->valid[r]) continue;
            if (auto t = nh3::access::parse_pc_time_iso(texts->text[r])) {
                pc.integer[r] = *t;
                pc.valid[r] = 1;
            }
        }
    }
    Column ids;
    ids.name = "deviceId";
    ids.kind = Kind::Text;
    ids.text.assign(table->rows, std::string(id));
    ids.valid.assign(table->rows, 1);
    std::vector<Column> out;
    out.reserve(table->columns.size() + 2);
    for (Column& c : table->columns) {
        if (c.name != "t_pc" && c.name != "deviceId") out.push_back(std::move(c));
    }
    out.push_back(std::move(pc));
    out.push_back(std::move(ids));
    table->columns = std::move(out);
    return table;
}

}  // namespace

FollowedCopy record_followed_rows(std::string_view id, const std::vector<std::string>& columns,
                                  const std::vector<nh3::access::CutRow>& rows,
                                  const std::optional<std::string>& progress, std::optional<std::string_view> rec_dir,
                                  const nh3::access::ClearMark* mark, std::unordered_set<std::uint64_t>* already,
                                  std::uint64_t window_until) {
    FollowedCopy done;
    std::optional<Table> read = followed_table(id, columns, rows, window_until);
    if (!read) return done;
    TablePtr shown = nh3::access::clear_mark_filter(std::make_shared<const Table>(std::move(*read)), mark);
    const Table& table = *shown;
    const Column* pc = table.find("t_pc");
    if (table.rows == 0 || pc == nullptr) return done;
    const std::vector<std::uint64_t> keys = nh3::access::row_reading_keys(table);
    std::vector<std::size_t> picked;
    std::vector<std::uint64_t> passed;  // taken out of `already`
    for (std::size_t r = 0; r < table.rows; ++r) {
        // Rows without PC time are not received at a known moment: the history leaves them out too.
        if (!pc->valid[r]) continue;
        if (already != nullptr && already->erase(keys[r]) != 0) {
            passed.push_back(keys[r]);
            continue;
        }
        picked.push_back(r);
    }
    if (picked.empty()) return done;
    std::optional<fs::path> folder;
    try {
        folder = records_folder(rec_dir);
    } catch (const UnknownUser&) {
        // A user removed since recording was switched on: as a folder that cannot be made.
    }
    if (!folder || !make_folder(*folder) || !append_board_rows(*folder, id, table, picked)) {
        // These rows are handed again: the readings the history copied must be passed again then.
        if (already != nullptr) already->insert(passed.begin(), passed.end());
        done.written = false;
        return done;
    }
    done.rows = picked.size();

    // The progress: the latest PC time copied and the readings copied in that second.
    std::optional<Progress> since;
    if (progress && !progress->empty()) since = parse_progress_entry(*progress);
    Progress next;
    if (since && !since->readings) {
        // An earlier form stays while nothing later than its second is copied; a copied reading
        // of that very second is named in it.
        std::int64_t latest = since->pc_time;
        for (std::size_t r : picked) latest = std::max(latest, pc->integer[r]);
        if (latest == since->pc_time) {
            if (!since->by_device_time) return done;
            next = *since;
            const Column* device_times = table.find("ts_ms");
            for (std::size_t r : picked) {
                if (pc->integer[r] == since->pc_time) next.device_times.push_back(device_time_key(device_times, r));
            }
            done.progress = progress_entry_text(next);
            return done;
        }
    }
    nh3::access::ReceivedUpTo copied;
    if (since && since->readings) {
        copied = *since->readings;
    } else if (since) {
        copied.pc_time = since->pc_time;
    }
    for (std::size_t r : picked) copied.add(pc->integer[r], keys[r]);
    next.pc_time = copied.pc_time;
    next.readings = std::move(copied);
    done.progress = progress_entry_text(next);
    return done;
}

std::optional<std::int64_t> parse_progress(std::string_view text) {
    if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' || text[16] != ':') {
        return std::nullopt;
    }
    std::string iso(text.substr(0, 19));
    iso[10] = 'T';
    std::optional<std::int64_t> t = nh3::access::parse_pc_time_iso(iso);
    if (!t) return std::nullopt;
    if (text.size() == 19) return t;
    // A fraction of a second: 1 to 6 digits after the point.
    std::size_t n = text.size() - 20;
    if (text[19] != '.' || n < 1 || n > 6) return std::nullopt;
    int frac = digits(text, 20, n);
    if (frac < 0) return std::nullopt;
    for (std::size_t i = n; i < 6; ++i) frac *= 10;
    return *t + frac;
}

Switched toggle_record(std::optional<bool> rec_on, std::optional<std::string_view> rec_dir) {
    bool next = !rec_on.value_or(false);
    fs::path folder = records_folder(rec_dir);
    switch (records_folder_use(folder)) {
        case FolderUse::usable: break;
        case FolderUse::not_writable:
            return {false, "\u274c dossier non inscriptible: " + std::string(rec_dir.value_or("")) +
                               " (permission refus\u00e9e)"};
        case FolderUse::invalid: return {false, "\u274c dossier invalide: " + std::string(rec_dir.value_or(""))};
    }
    if (!next) return {false, "\u23f9\ufe0f idle"};
    return {true, "\U0001f7e6 recording \u2192 " + folder.string()};
}

std::map<std::string, std::string> write_records(const std::vector<std::string>& selection,
                                                 const std::map<std::string, std::string>& progress,
                                                 std::optional<std::string_view> rec_dir,
                                                 const nh3::access::ClearMarks& clear_marks, std::size_t* rows_copied,
                                                 CopiedKeys* copied_keys, std::set<std::string>* not_written) {
    nh3::access::ViewSpec wanted;
    wanted.window_minutes = COPY_WINDOW_MIN;
    wanted.clear = clear_marks;
    return write_records(selection, progress, rec_dir, std::move(wanted), rows_copied, copied_keys, not_written);
}

std::map<std::string, std::string> write_records(const std::vector<std::string>& selection,
                                                 const std::map<std::string, std::string>& progress,
                                                 std::optional<std::string_view> rec_dir, nh3::access::ViewSpec wanted,
                                                 std::size_t* rows_copied, CopiedKeys* copied_keys,
                                                 std::set<std::string>* not_written) {
    std::map<std::string, std::string> updates;
    if (selection.empty()) return updates;
    wanted.smooth = 1;  // records hold the readings as read
    // The boards of the selection, once each, with the PC time each one was copied up to and
    // the device times already copied within that second.
    struct Board {
        std::string_view id;
        std::optional<Progress> since;
        bool skip = false;
        std::vector<std::size_t> rows;
    };
    std::vector<Board> boards;
    for (const std::string& id : selection) {
        bool listed = false;
        for (const Board& b : boards) listed |= b.id == id;
        if (listed) continue;
        Board b{id, std::nullopt, false, {}};
        auto it = progress.find(id);
        if (it != progress.end() && !it->second.empty()) b.since = parse_progress_entry(it->second);
        // Rows of the progress's own second are made too: those not copied yet are told apart by
        // their readings below.
        if (b.since) wanted.after_pc[id] = b.since->pc_time - 1;
        boards.push_back(std::move(b));
    }
    nh3::access::JoinedRows view = nh3::access::shape_rows(selection, wanted);
    if (!view.window_has_rows) return updates;
    fs::path folder = records_folder(rec_dir);
    if (!make_folder(folder)) {
        if (not_written != nullptr) not_written->insert(selection.begin(), selection.end());
        return updates;
    }

    const Table& table = *view.table;
    const Column* ids = table.find("deviceId");
    const Column* pc = table.find("t_pc");
    if (ids == nullptr || ids->kind != Kind::Text || pc == nullptr || pc->kind != Kind::DateTime) return updates;
    const Column* device_times = table.find("ts_ms");
    const std::vector<std::uint64_t> keys = nh3::access::row_reading_keys(table);
    for (Board& b : boards) {
        // Rows stamped with the load time are later than any progress at every step: they are
        // copied once, when the board has no progress yet, like a first step's backlog.
        bool supplied = std::find(view.pc_supplied.begin(), view.pc_supplied.end(), b.id) != view.pc_supplied.end();
        b.skip = b.since.has_value() && supplied;
    }

    // One pass over the rows, in the table's order (PC time ascending).
    std::size_t last = 0;
    for (std::size_t r = 0; r < table.rows; ++r) {
        if (!ids->valid[r] || !pc->valid[r]) continue;
        const std::string& id = ids->text[r];
        if (boards[last].id != id) {
            std::size_t k = 0;
            while (k < boards.size() && boards[k].id != id) ++k;
            if (k == boards.size()) continue;
            last = k;
        }
        Board& b = boards[last];
        if (b.skip || (b.since && !is_new_row(*b.since, pc->integer[r], keys[r], device_times, r))) continue;
        b.rows.push_back(r);
    }

    for (Board& b : boards) {
        if (b.rows.empty()) continue;
        // Rows that could not be written keep the progress where it was: the next step tries again.
        if (!append_board_rows(folder, b.id, table, b.rows)) {
            if (not_written != nullptr) not_written->emplace(b.id);
            continue;
        }
        if (rows_copied != nullptr) *rows_copied += b.rows.size();
        if (copied_keys != nullptr) {
            auto& copied = (*copied_keys)[std::string(b.id)];
            for (std::size_t r : b.rows) copied.insert(keys[r]);
        }
        updates[std::string(b.id)] = progress_entry_text(progress_after(b.since, *pc, *ids, keys, b.id, b.rows));
    }
    return updates;
}

}  // namespace nh3::recording
