/*
 * Thins out repeated events: count_event opens a period for a new subject in the shared map and
 * logs that first call at once, while later calls only add to its count. Ended periods turn into
 * lines only when flush_counted_events runs, so it has to be called regularly. Both build their
 * text under one mutex and call log_line after releasing it.
 */
#include "core/counted_log.hpp"

#include <map>
#include <mutex>
#include <vector>

#include "core/log.hpp"

namespace nh3::core {

namespace {

using Clock = std::chrono::steady_clock;

struct Period {
    std::string tag;
    std::string head;
    std::string one;
    std::string many;
    std::string tail;
    std::chrono::seconds length{};
    Clock::time_point ends{};
    std::uint64_t count = 0;
};

std::mutex LOCK;
std::map<std::string, Period, std::less<>> OPEN;

std::string line_of(const Period& p, std::uint64_t count, bool in_period) {
    std::string line = p.head + grouped(count) + " " + (count == 1 ? p.one : p.many);
    if (in_period) line += " in " + std::to_string(p.length.count()) + " s";
    return line + p.tail;
}

}  // namespace

std::string grouped(std::uint64_t n) {
    std::string digits = std::to_string(n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in wherever a multiple of three digits is left: 1523 gets one before index
        // 1, with 3 left, giving "1,523".
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

void count_event(const CountedEvent& event, std::uint64_t n) {
    std::string key;
    // The NUL separators keep subjects such as "ab" + "c" and "a" + "bc" apart.
    key.append(event.tag).append(1, '\0').append(event.head).append(1, '\0').append(event.tail);
    std::string first;
    {
        std::lock_guard lock(LOCK);
        auto [it, fresh] = OPEN.try_emplace(std::move(key));
        Period& p = it->second;
        // The end time is not checked here: events after it still join this count until a flush
        // writes it.
        if (!fresh) {
            p.count += n;
            return;
        }
        p = Period{std::string(event.tag),      event.head, std::string(event.one),
                   std::string(event.many),     event.tail, event.period,
                   Clock::now() + event.period, 0};
        first = line_of(p, n, false);
    }
    log_line(event.tag, first);
}

void flush_counted_events(bool all) {
    std::vector<std::pair<std::string, std::string>> lines;
    {
        std::lock_guard lock(LOCK);
        const auto now = Clock::now();
        for (auto it = OPEN.begin(); it != OPEN.end();) {
            Period& p = it->second;
            if (!all && p.ends > now) {
                ++it;
                continue;
            }
            if (p.count == 0) {  // a quiet period: the next event is logged at once again
                it = OPEN.erase(it);
                continue;
            }
            lines.emplace_back(p.tag, line_of(p, p.count, true));
            p.count = 0;
            // Counted from this flush, not from the old end, so a late flush does not shorten the
            // next period.
            p.ends = now + p.length;
            ++it;
        }
    }
    for (const auto& [tag, text] : lines) log_line(tag, text);
}

}  // namespace nh3::core
