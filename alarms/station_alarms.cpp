/*
 * Turns the rows of the boards into alarm changes and tells each one to the log, the journal and
 * the listeners. One thread takes rows from a follower subscription, runs the rules on them, then
 * checks about once a second how long each board has been silent. States, latest board times,
 * rules and listeners sit in one Job under one lock, shared with the calls that list and
 * acknowledge alarms. Changes are collected first; then the states are saved, the journal is
 * appended and the listeners are called. Starting loads rules and saved states before it
 * subscribes.
 */
#include "alarms/station_alarms.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "access/calibration_store.hpp"
#include "access/csv_text.hpp"
#include "access/exposure_state.hpp"
#include "access/follower.hpp"
#include "access/live_state.hpp"
#include "access/live_tail.hpp"
#include "access/nh3_column.hpp"
#include "alarms/rule_store.hpp"
#include "core/clock.hpp"
#include "core/csv_field.hpp"
#include "core/device_id.hpp"
#include "core/live_layout.hpp"
#include "core/log.hpp"
#include "core/replace_file.hpp"
#include "core/settings.hpp"
#include "core/whole_append.hpp"

namespace nh3::alarms {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The five fields that journal() writes and journal_since() counts; a change in their number must
// be made in all three places.
constexpr std::string_view JOURNAL_HEADER = "t_pc,deviceId,rule,state,value";
// How long evaluating a row waits for the exposure job to reach it.
constexpr auto EXPOSURE_WAIT = 1s;

using Key = std::pair<std::string, std::string>;  // rule, board

// Shared by the job's thread and the callers of the public functions. Functions whose names end in
// _locked expect the lock to be held already, and must not take it again: the mutex is not
// recursive.
struct Job {
    std::mutex lock;  // the states, and the order of the changes told
    std::map<Key, AlarmState> states;
    std::map<std::string, Micros, std::less<>> last_seen;  // PC time of each board's latest row
    // Replaced whole, under the lock. Once the job's thread runs, only that thread replaces it,
    // which is why run() may compare its version without the lock.
    RulesPtr rules = std::make_shared<const RuleSet>();
    std::vector<std::function<void(const AlarmEvent&)>> listeners;
    std::mutex journal_lock;

    // The thread uses it until it ends, so it is let go only after the join.
    access::SubscriptionPtr rows;
    std::map<std::string, std::uint64_t> files_at_start;  // live files there before the start, and their ends then
    std::thread thread;
    std::atomic<bool> stop{false};
    // Stays true until stop_alarms() has finished, so a start that comes in the middle of a stop
    // does nothing.
    std::atomic<bool> running{false};
};

Job& job() {
    static auto* j = new Job;  // lives until exit
    return *j;
}

std::filesystem::path journal_path() { return core::settings().DATA_DIR / "alarms.csv"; }
std::filesystem::path saved_path() { return core::settings().DATA_DIR / ".alarms_state.json"; }

// The first rule of that name, or null. The pointer leads into the set and is good only as long as
// that set lives.
const Rule* rule_named(const RuleSet& set, std::string_view name) {
    for (const Rule& r : set.rules) {
        if (r.name == name) return &r;
    }
    return nullptr;
}

// ---- Saved states ----------------------------------------------------------------------------

void save_states_locked(const Job& J) {
    json list = json::array();
    for (const auto& [key, s] : J.states) {
        // A state left out here has no entry after a restart; state_of() makes a new one when the
        // rule is next evaluated for the board.
        if (s.phase == Phase::NoValue || s.phase == Phase::Normal) continue;
        list.push_back({{"rule", key.first},
                        {"board", key.second},
                        {"phase", phase_name(s.phase)},
                        {"acknowledged", s.acknowledged},
                        {"shown_cleared", s.shown_cleared},
                        {"pending_since", s.pending_since},
                        {"since", s.since},
                        {"value", s.value}});
    }
    // Saved so that silence goes on counting across a restart: a board last seen 40 s before a
    // stop that lasts 60 s has been silent for 100 s, unless a later kept row is found.
    json seen = json::object();
    for (const auto& [board, t] : J.last_seen) seen[board] = t;
    if (!core::replace_file(saved_path(), json{{"states", list}, {"last_seen", seen}}.dump() + "\n")) {
        core::log_line("ALARME", "états: écriture de " + saved_path().filename().string() + " impossible");
    }
}

// The caller holds the lock and has emptied both maps. No file is an ordinary first start and is
// not logged.
void load_states(Job& J) {
    std::ifstream in(saved_path(), std::ios::binary);
    if (!in) return;
    std::stringstream text;
    text << in.rdbuf();
    json doc = json::parse(text.str(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        core::log_line("ALARME", "états: " + saved_path().filename().string() + " illisible; états remis à zéro");
        return;
    }
    try {
        const json none_states = json::array();
        const json& states = doc.contains("states") ? doc["states"] : none_states;
        for (const json& s : states) {
            AlarmState a;
            a.phase = phase_named(s.at("phase").get<std::string>());
            a.acknowledged = s.at("acknowledged").get<bool>();
            // May be absent. The fields read with at() may not: a missing key throws and ends in
            // the catch below.
            a.shown_cleared = s.value("shown_cleared", false);
            a.pending_since = s.at("pending_since").get<Micros>();
            a.since = s.at("since").get<Micros>();
            // The JSON library writes a value that is not finite as null, so such a value comes
            // back as 0.
            a.value = s.at("value").is_number() ? s.at("value").get<double>() : 0;
            J.states[{s.at("rule").get<std::string>(), s.at("board").get<std::string>()}] = a;
        }
        if (doc.contains("last_seen")) {
            for (const auto& [board, t] : doc["last_seen"].items()) J.last_seen[board] = t.get<Micros>();
        }
    } catch (const std::exception& e) {
        core::log_line("ALARME", "états: " + saved_path().filename().string() + " illisible (" + e.what() +
                                     "); états remis à zéro");
        // Entries read before the error go too, so the file counts whole or not at all.
        J.states.clear();
        J.last_seen.clear();
    }
}

// ---- Telling a change ----------------------------------------------------------------------------

// The changes' journal rows, appended together (whole or not at all).
void journal(Job& J, const std::vector<AlarmEvent>& events) {
    std::string lines;
    for (const AlarmEvent& e : events) {
        lines += time_text(e.at);
        lines += ',';
        core::append_csv_field(lines, e.board);
        lines += ',';
        core::append_csv_field(lines, e.rule);
        lines += ',';
        lines += change_name(e.change);
        lines += ',';
        // Empty for a value that is not finite; the row still has its five fields.
        lines += value_text(e.state.value);
        lines += '\n';
    }
    std::string header(JOURNAL_HEADER);
    header += '\n';
    if (core::append_whole(journal_path(), header, lines, J.journal_lock) != core::AppendOutcome::Written) {
        core::log_line("ALARME", "journal: écriture de " + journal_path().filename().string() + " impossible");
    }
}

void console(const AlarmEvent& e) {
    std::string text = e.board + " « " + e.rule + " » ";
    switch (e.change) {
        case Change::Fired:
            text += "déclenchée: " + value_text(e.state.value);
            if (!e.unit.empty()) text += " " + e.unit;
            break;
        case Change::Ended: text += "terminée"; break;
        case Change::Acknowledged: text += "acquittée"; break;
        case Change::None: return;
    }
    core::log_line("ALARME", text);
}

// Saves the states (once for all the changes of a take: a burst of changes costs one write), then
// tells the changes, in order. J.lock held.
void tell_locked(Job& J, const std::vector<AlarmEvent>& events) {
    // Most rows change nothing, and then no file is touched.
    if (events.empty()) return;
    // Saved before anyone is told, so that a restart in the middle of the telling finds the change
    // already made and does not make it a second time.
    save_states_locked(J);
    journal(J, events);
    for (const AlarmEvent& e : events) {
        console(e);
        // Runs with J.lock held: a listener that calls shown_alarms(), board_alarms(),
        // acknowledge_alarm() or add_alarm_listener() from here would wait on itself.
        for (const auto& listener : J.listeners) listener(e);
    }
}

// The value of a silence rule is the time without rows, which check_silence() works out in
// seconds.
std::string unit_of_rule(const Rule& r) { return r.silence() ? "s" : std::string(unit_of(r.value)); }

// The state is copied into the event here, so a later row of the same batch can change it again
// without altering what this event tells.
void note(std::vector<AlarmEvent>& events, const Rule& rule, const std::string& board, Change c, const AlarmState& s,
          Micros at) {
    if (c == Change::None) return;
    events.push_back(AlarmEvent{board, rule.name, c, s, unit_of_rule(rule), at});
}

// ---- Evaluation ----------------------------------------------------------------------------------

double number_of(std::string_view field) {
    std::int64_t iv = 0;
    double dv = 0;
    switch (access::read_number(field, iv, dv)) {
        case access::NumberText::Integer: return static_cast<double>(iv);
        case access::NumberText::Real: return dv;
        // Leaves the switch and becomes NaN, which stands for no value throughout the evaluation.
        case access::NumberText::Missing: break;
    }
    return std::numeric_limits<double>::quiet_NaN();
}

// What the rules can ask of one row: a column as it stands, or a figure worked out from it. One is
// made for each row, so the exposure it keeps never serves another row.
struct RowValues {
    const std::vector<std::string>& columns;
    const access::FollowedRows& batch;
    const access::FollowedRow& row;
    const ammonia::Calibration* curve;
    bool exposure_looked = false;
    std::optional<access::BoardExposure> exposure;

    double column(std::string_view name) const {
        auto it = std::find(columns.begin(), columns.end(), name);
        const auto i = static_cast<std::size_t>(it - columns.begin());
        // A row too short to reach the column gives NaN.
        return i < row.fields.size() ? number_of(row.fields[i]) : std::numeric_limits<double>::quiet_NaN();
    }

    // The name picks the source: the concentration is worked out from the row through the board's
    // curve, the two averages come from the exposure job, and every other name is taken as a
    // column.
    double value(std::string_view name) {
        constexpr double NONE = std::numeric_limits<double>::quiet_NaN();
        if (name == NH3_PPM) {
            return curve == nullptr ? NONE
                                    : ammonia::nh3_ppm(*curve, column("r2_ohm"), column("t_c"), column("rh_pct"));
        }
        if (name == NH3_STEL || name == NH3_TWA) {
            if (!exposure_looked) {
                // Set before the call, so an empty answer is not asked for again. The call may
                // wait up to EXPOSURE_WAIT, and all the rules on this row share its one answer.
                exposure_looked = true;
                exposure = access::exposure_at_row(batch.device_id, batch.generation, row.end, EXPOSURE_WAIT);
            }
            if (!exposure) return NONE;
            // An average with too much unknown time is no value yet.
            const ammonia::ExposureAverage& a = name == NH3_STEL ? exposure->stel : exposure->twa;
            return a.complete ? a.ppm : NONE;
        }
        return column(name);
    }
};

// Makes the entry when there is none, so a board has a state to list as soon as a rule that
// watches it is evaluated. The reference stays good when other entries are added.
AlarmState& state_of(Job& J, const Rule& rule, const std::string& board) { return J.states[{rule.name, board}]; }

// Evaluates the rows of a batch; the changes are added to `events`. J.lock held.
void take_in_locked(Job& J, const access::FollowedRows& batch, std::vector<AlarmEvent>& events) {
    // For a batch that brings no column names of its own.
    static const std::vector<std::string> LAYOUT(core::LIVE_COLUMNS.begin(), core::LIVE_COLUMNS.end());
    const std::vector<std::string>& columns = batch.columns ? *batch.columns : LAYOUT;
    const std::size_t pc_at =
        static_cast<std::size_t>(std::find(columns.begin(), columns.end(), "t_pc") - columns.begin());
    // Taken once, so that all rows of the batch are converted with the same curve. The curve may
    // be null, and the concentration then has no value.
    access::CalibrationsPtr calibrations = access::current_calibrations();
    const ammonia::Calibration* curve = access::curve_of(*calibrations, batch.device_id);
    const RuleSet& rules = *J.rules;
    for (const access::FollowedRow& row : batch.rows) {
        // A row passed over here changes no state and does not count as a sign of life from the
        // board.
        if (!row.taken || !row.fresh || pc_at >= row.fields.size()) continue;
        std::optional<access::DateTime> t = access::parse_pc_time_iso(row.fields[pc_at]);
        if (!t) continue;
        Micros& seen = J.last_seen[batch.device_id];
        // A maximum, so that a row dated earlier than one already seen does not lengthen the
        // silence.
        seen = std::max(seen, *t);
        RowValues values{columns, batch, row, curve, false, std::nullopt};
        for (const Rule& rule : rules.rules) {
            if (!rule.watches(batch.device_id)) continue;
            AlarmState& s = state_of(J, rule, batch.device_id);
            // For a silence rule the arrival of the row is what counts: 0 s of silence, at the
            // row's own time.
            const Change c =
                rule.silence() ? on_silence(s, rule, 0, *t) : on_value(s, rule, values.value(rule.value), *t);
            note(events, rule, batch.device_id, c, s, *t);
        }
    }
}

// Silence brings no row to evaluate, so it is looked for by the clock. Only boards in last_seen
// are checked; one without a dated row has nothing to measure from.
void check_silence(Job& J) {
    const Micros now = now_pc();
    std::vector<AlarmEvent> events;
    std::lock_guard lock(J.lock);
    for (const Rule& rule : J.rules->rules) {
        if (!rule.silence()) continue;
        for (const auto& [board, seen] : J.last_seen) {
            if (!rule.watches(board)) continue;
            AlarmState& s = state_of(J, rule, board);
            // A latest row at 12:00:00 and a clock at 12:00:45 differ by 45,000,000 microseconds,
            // so 45 s. A row dated ahead of the clock counts as 0 s.
            const double silent_s = static_cast<double>(std::max<Micros>(0, now - seen)) / 1e6;
            // The state goes in by reference and is copied inside note(), after on_silence() has
            // returned, so the event holds the state after the change.
            note(events, rule, board, on_silence(s, rule, silent_s, now), s, now);
        }
    }
    tell_locked(J, events);
}

// New rules: states of a rule kept by its name and board; the others let go.
void take_rules(Job& J, RulesPtr rules) {
    std::lock_guard lock(J.lock);
    J.rules = std::move(rules);
    bool dropped = false;
    for (auto it = J.states.begin(); it != J.states.end();) {
        const Rule* r = rule_named(*J.rules, it->first.first);
        // A renamed rule counts as gone. A firing alarm let go here gives no Ended event.
        if (r == nullptr || !r->watches(it->first.second)) {
            it = J.states.erase(it);
            dropped = true;
        } else {
            ++it;
        }
    }
    if (dropped) save_states_locked(J);
}

// A board met: the PC time of its latest kept row, for the silence rules.
void meet(Job& J, const access::FileStart& met) {
    auto path = core::live_file_path(met.device_id);
    if (!path) return;
    std::optional<Micros> latest;
    {
        access::LiveView view = access::live_view(*path, met.device_id);
        // dated_end() is one past the last dated row, so 0 means that there is none.
        if (view.history != nullptr && view.history->dated_end() > 0) {
            latest = view.history->pc_at(view.history->dated_end() - 1);
        }
    }
    // Taken only now, so that nobody waits for the lock while the history is looked up. The caller
    // must not hold it.
    std::lock_guard lock(J.lock);
    if (latest) {
        Micros& seen = J.last_seen[met.device_id];
        seen = std::max(seen, *latest);
    }
}

// Each pass waits for rows or the next check, takes over new rules, empties the queue and only
// then looks for silence. In another order, a board whose rows are still queued could be judged
// silent.
void run(Job& J) {
    auto next_second = std::chrono::steady_clock::now();
    while (!J.stop.load()) {
        const auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(next_second - std::chrono::steady_clock::now());
        access::wait_for_rows(J.rows, std::max(wait, 0ms));
        RulesPtr rules = current_rules();
        // Done between batches, so that a batch is evaluated from start to end with one rule set.
        if (rules->version != J.rules->version) take_rules(J, rules);
        while (!J.stop.load()) {
            std::vector<access::FollowedRows> batches = access::take_rows(J.rows, 4096);
            if (batches.empty()) break;
            std::vector<AlarmEvent> events;
            // Taken anew for each round, so that page calls can get in during a long backlog. Held
            // through the telling, which keeps these changes in order with acknowledgements.
            std::lock_guard lock(J.lock);
            for (const access::FollowedRows& b : batches) take_in_locked(J, b, events);
            tell_locked(J, events);
        }
        if (std::chrono::steady_clock::now() >= next_second) {
            check_silence(J);
            // Counted from the end of this check, so a long backlog is followed by one check and
            // not by a series of late ones.
            next_second = std::chrono::steady_clock::now() + 1s;
        }
    }
}

// The result follows the map's order: by rule, then by board.
std::vector<ListedAlarm> listed_locked(const Job& J, const std::function<bool(const Key&, const AlarmState&)>& keep) {
    std::vector<ListedAlarm> out;
    for (const auto& [key, s] : J.states) {
        if (!keep(key, s)) continue;
        const Rule* r = rule_named(*J.rules, key.first);
        out.push_back(ListedAlarm{key.second, key.first, s, r != nullptr ? unit_of_rule(*r) : std::string()});
    }
    return out;
}

// The fields of one journal line (RFC 4180 quoting).
std::vector<std::string> csv_fields(std::string_view line) {
    // Starts with one field, so an empty line gives one empty field. Inside quotes a comma is
    // plain text and a doubled quote stands for one: "x ""y"", z",3 gives x "y", z and then 3.
    std::vector<std::string> out(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                out.back() += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                out.back() += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            out.emplace_back();
        } else {
            out.back() += c;
        }
    }
    return out;
}

}  // namespace

Micros now_pc() {
    const Micros t = access::local_datetime(core::now());
    return t - t % 1'000'000;  // whole seconds, as the rows' PC times
}

std::string time_text(Micros t) {
    std::string out = access::pc_time_text(t);
    std::replace(out.begin(), out.end(), ' ', 'T');
    return out;
}

// Rows come in the order they were appended. With no file, both reads fail and the list is empty.
std::vector<std::vector<std::string>> journal_since(Micros from) {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(journal_path(), std::ios::binary);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        // The file is read in binary, so a CR LF line end leaves its CR on the line.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::vector<std::string> fields = csv_fields(line);
        // A line that does not have the journal's form is passed over, and the rest is still read.
        if (fields.size() != 5) continue;
        std::optional<access::DateTime> t = access::parse_pc_time_iso(fields[0]);
        if (t && *t >= from) out.push_back(std::move(fields));
    }
    return out;
}

std::string value_text(double value) {
    if (!std::isfinite(value)) return "";
    char buf[64];
    const double rounded = std::round(value * 10) / 10;
    if (rounded == std::round(rounded)) {
        std::snprintf(buf, sizeof buf, "%.0f", rounded);
    } else {
        std::snprintf(buf, sizeof buf, "%.1f", rounded);
    }
    return buf;
}

void start_alarms() {
    Job& J = job();
    // The exchange lets one caller through; a call while the job runs changes nothing.
    if (J.running.exchange(true)) return;
    J.stop = false;
    load_rules_file();
    {
        std::lock_guard lock(J.lock);
        J.states.clear();
        J.last_seen.clear();
        load_states(J);
        J.rules = std::make_shared<const RuleSet>();
    }
    // Comes after the loading on purpose: it also lets go of the loaded states whose rule is gone
    // or no longer watches their board.
    take_rules(J, current_rules());
    access::SubscriberOptions options;
    options.name = "alarms";
    // In the files there before the start, only rows from now on: the states of their earlier rows
    // are the saved ones. A file made since, or made again, is every row new.
    J.files_at_start.clear();
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(core::settings().DATA_DIR, ec)) {
        const std::string name = entry.path().filename().string();
        // From the file itself: the follower may not have read it yet.
        if (core::device_id_of_live_name(name)) J.files_at_start[name] = access::last_line_end(entry.path());
    }
    // Tells where to begin in a file: at 0 if it was not listed above or was made again, else at
    // the end noted then, but not past met.end. With 5000 noted and met.end at 4200, it begins at
    // 4200.
    options.start_at = [&J](const access::FileStart& met) -> std::uint64_t {
        meet(J, met);
        auto it = J.files_at_start.find(met.file_name);
        if (it == J.files_at_start.end()) return 0;
        const std::uint64_t end = met.again ? 0 : std::min(it->second, met.end);
        // The noted end serves once; if the same name is met again, every row counts.
        J.files_at_start.erase(it);
        return end;
    };
    J.rows = access::subscribe(std::move(options));
    J.thread = std::thread([&J] { run(J); });
}

void stop_alarms() {
    Job& J = job();
    if (!J.running.load()) return;
    // Set before the wake, so that the woken thread sees it and leaves its loop.
    J.stop = true;
    access::wake(J.rows);
    if (J.thread.joinable()) J.thread.join();
    access::unsubscribe(J.rows);
    J.rows.reset();
    std::lock_guard lock(J.lock);
    // Changes were saved as they came, but last_seen moves with every evaluated row, so this save
    // brings it up to date.
    save_states_locked(J);
    // Listeners do not outlast a stop and must be added again for the next start.
    J.listeners.clear();
    J.running = false;
}

void add_alarm_listener(std::function<void(const AlarmEvent&)> listener) {
    Job& J = job();
    std::lock_guard lock(J.lock);
    J.listeners.push_back(std::move(listener));
}

std::vector<ListedAlarm> shown_alarms() {
    Job& J = job();
    std::lock_guard lock(J.lock);
    std::vector<ListedAlarm> out = listed_locked(J, [](const Key&, const AlarmState& s) { return shown(s); });
    // Stable, so alarms with the same time keep the order by rule, then board.
    std::stable_sort(out.begin(), out.end(),
                     [](const ListedAlarm& a, const ListedAlarm& b) { return a.state.since < b.state.since; });
    return out;
}

std::vector<ListedAlarm> board_alarms(std::string_view board) {
    Job& J = job();
    std::lock_guard lock(J.lock);
    return listed_locked(J, [&](const Key& k, const AlarmState&) { return k.second == board; });
}

// Tells the change on the caller's own thread, so the caller also waits for the journal and the
// listeners.
std::string acknowledge_alarm(std::string_view board, std::string_view rule) {
    Job& J = job();
    std::lock_guard lock(J.lock);
    auto it = J.states.find({std::string(rule), std::string(board)});
    const Rule* r = rule_named(*J.rules, rule);
    if (it == J.states.end() || r == nullptr)
        return "aucune alarme « " + std::string(rule) + " » pour " + std::string(board);
    const Change c = acknowledge(it->second);
    if (c == Change::None) return "rien à acquitter";
    std::vector<AlarmEvent> events;
    note(events, *r, it->first.second, c, it->second, now_pc());
    tell_locked(J, events);
    return {};
}

}  // namespace nh3::alarms
