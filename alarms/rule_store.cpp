/*
 * Keeps the rules in force as an immutable set that readers share, and follows the file on disk.
 * current_rules looks at the file's stamp from time to time and lets refresh_locked parse it when
 * the stamp differs; write_rules goes the other way, from text to file to memory. Both end in
 * set_current_locked, which publishes a whole new set. STORE_LOCK covers the file and SEEN, while
 * CURRENT is read without it.
 */
#include "alarms/rule_store.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>

#include "access/file_stamp.hpp"
#include "core/log.hpp"
#include "core/replace_file.hpp"
#include "core/settings.hpp"

namespace nh3::alarms {

namespace {

using access::FileStamp;
using access::never_read;
using access::stamp_of;
using access::steady_ms;

std::mutex STORE_LOCK;  // one reader or writer of the file at a time
// Accessed through atomic_load and atomic_store; a reader holding an older set keeps it alive and
// unchanged.
std::shared_ptr<const RuleSet> CURRENT = std::make_shared<const RuleSet>();
FileStamp SEEN;
std::atomic<std::int64_t> LAST_LOOK_MS{0};
constexpr std::int64_t LOOK_EVERY_MS = 500;

// Call with STORE_LOCK held: the version is read, raised and stored in separate steps, and two
// writers at once could give the same number.
void set_current_locked(std::vector<Rule> rules) {
    auto next = std::make_shared<RuleSet>();
    next->rules = std::move(rules);
    next->version = std::atomic_load(&CURRENT)->version + 1;
    std::atomic_store(&CURRENT, std::shared_ptr<const RuleSet>(std::move(next)));
}

void log_line(const std::string& text) { core::log_line("ALARME", text); }

// Reads the file again when it changed since the last look. STORE_LOCK held.
void refresh_locked() {
    const std::filesystem::path file = rules_file_path();
    FileStamp now = stamp_of(file);
    if (now == SEEN) return;
    // Stored before the file is read, so a refused file is logged once and not at each look, until
    // its stamp changes again.
    SEEN = now;
    if (!now.exists) {
        log_line("règles: " + file.filename().string() + " absent; les dernières règles valides restent");
        return;
    }
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) {
        log_line("règles: lecture de " + file.filename().string() +
                 " impossible; les dernières règles valides restent");
        return;
    }
    ParsedRules parsed = parse_rules(text.str());
    if (!parsed.error.empty()) {
        log_line("règles: " + file.filename().string() + " refusé (" + parsed.error +
                 "); les dernières règles valides restent");
        return;
    }
    // A file saved again with equal rules keeps its version. The very first set, version 0, is
    // replaced even when the file's list is empty too.
    if (parsed.rules == std::atomic_load(&CURRENT)->rules && std::atomic_load(&CURRENT)->version > 0) return;
    log_line("règles: " + std::to_string(parsed.rules.size()) + " règle(s) de " + file.filename().string());
    set_current_locked(std::move(parsed.rules));
}

std::string file_text(const std::vector<Rule>& rules) { return rules_json(rules).dump(2) + "\n"; }

}  // namespace

std::filesystem::path rules_file_path() { return core::settings().DATA_DIR / "alarms.json"; }

void load_rules_file() {
    std::lock_guard lock(STORE_LOCK);
    const std::filesystem::path file = rules_file_path();
    std::error_code ec;
    // When the check itself fails, the file may well exist, so the defaults are not written over
    // it.
    if (!std::filesystem::exists(file, ec) && !ec) {
        if (core::replace_file(file, file_text(default_rules(core::settings().NH3_STEL_PPM)))) {
            log_line("règles: " + file.filename().string() + " écrit avec les règles par défaut");
        } else {
            log_line("règles: écriture de " + file.filename().string() + " impossible");
        }
    }
    // Without this reset an unchanged stamp would make refresh_locked return early and leave the
    // empty set of the next line in force.
    SEEN = never_read();
    set_current_locked({});
    refresh_locked();
    LAST_LOOK_MS = steady_ms();
}

RulesPtr current_rules() {
    const std::int64_t now = steady_ms();
    std::int64_t last = LAST_LOOK_MS.load();
    // Of several threads arriving together, the exchange lets one look at the file; the others go
    // on with the current set without waiting for the lock.
    if (now - last >= LOOK_EVERY_MS && LAST_LOOK_MS.compare_exchange_strong(last, now)) {
        std::lock_guard lock(STORE_LOCK);
        refresh_locked();
    }
    return std::atomic_load(&CURRENT);
}

std::string write_rules(std::string_view text) {
    ParsedRules parsed = parse_rules(text);
    if (!parsed.error.empty()) return parsed.error;
    std::lock_guard lock(STORE_LOCK);
    const std::filesystem::path file = rules_file_path();
    // The file comes first: if it cannot be written, the rules in memory stay as they were and
    // still agree with it.
    if (!core::replace_file(file, file_text(parsed.rules)))
        return "écriture de " + file.filename().string() + " impossible";
    // Takes the stamp of our own write, so the next look does not read the same rules again.
    SEEN = stamp_of(file);
    log_line("règles: " + std::to_string(parsed.rules.size()) + " règle(s) enregistrée(s) depuis la page");
    set_current_locked(std::move(parsed.rules));
    return {};
}

}  // namespace nh3::alarms
