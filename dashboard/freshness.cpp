/*
 * Turns the time of a board's latest reading into the text, colour and status of its card.
 * latest_pc_times finds those times in a loaded table, and freshness words one of them against the
 * present time.
 */
#include "dashboard/freshness.hpp"

#include <algorithm>
#include <unordered_map>

#include "core/link_state.hpp"
#include "core/settings.hpp"
#include "dashboard/theme.hpp"

namespace nh3::dashboard {

using nh3::access::Column;
using nh3::access::DateTime;

Freshness freshness(std::optional<DateTime> latest, DateTime now) {
    if (!latest) {
        auto [emoji, status] = core::status_for_age(std::nullopt);
        return {"aucune mesure", MUTED, std::move(emoji), std::move(status)};
    }
    constexpr DateTime MICROS = 1'000'000;
    // The division drops the fraction before the bounds are compared: 2,900,000 µs count as 2 s,
    // and an age of STALE_S plus 0.9 s still has the first colour.
    DateTime age = now > *latest ? (now - *latest) / MICROS : 0;
    std::string_view colour = age <= core::STALE_S ? COLORWAY[4] : age <= core::OFFLINE_S ? COLORWAY[3] : COLORWAY[5];
    auto [emoji, status] = core::status_for_age(age);
    return {"derni\u00e8re mesure il y a " + std::to_string(age) + "s", colour, std::move(emoji), std::move(status)};
}

std::vector<std::optional<DateTime>> latest_pc_times(const nh3::access::Table& table,
                                                     const std::vector<std::string>& ids) {
    std::vector<std::optional<DateTime>> out(ids.size());
    const Column* pc = table.find("t_pc");
    const Column* dev = table.find("deviceId");
    // The kinds are checked because the loop reads `integer` from one column and `text` from the
    // other.
    if (pc == nullptr || pc->kind != nh3::access::Kind::DateTime || dev == nullptr ||
        dev->kind != nh3::access::Kind::Text) {
        return out;
    }
    std::unordered_map<std::string_view, std::optional<DateTime>> latest;
    // The keys are views into `ids`, which outlives the map. A repeated id keeps one entry, and
    // each of its positions gets the same answer.
    for (const std::string& id : ids) latest.emplace(id, std::nullopt);
    for (std::size_t r = 0; r < table.rows; ++r) {
        if (!pc->valid[r] || !dev->valid[r]) continue;
        auto it = latest.find(dev->text[r]);
        if (it == latest.end()) continue;
        // Keeps the greatest time rather than the last row's, so the rows may come in any order.
        if (!it->second || pc->integer[r] > *it->second) it->second = pc->integer[r];
    }
    for (std::size_t i = 0; i < ids.size(); ++i) out[i] = latest[ids[i]];
    return out;
}

}  // namespace nh3::dashboard
