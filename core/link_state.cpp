/*
 * Keeps the times of the last reading and of the last network activity, and the labels of
 * connected clients, and turns them into status texts. The mark, add and remove functions write
 * this state and the status functions read it, on wall-clock time. The reading has its own mutex;
 * the broker line's data share another, so its counts and age are taken together.
 */
#include "core/link_state.hpp"

#include <cmath>
#include <mutex>
#include <set>

#include "core/clock.hpp"
#include "core/settings.hpp"

namespace nh3::core {

namespace {

std::mutex LAST_NH3_LOCK;
std::optional<double> LAST_NH3_S;  // time of the last reading taken in
std::mutex BROKER_LOCK;
double last_net_activity = 0.0;  // 0.0 until the first mark
std::set<std::string> WS_CLIENTS;
std::set<std::string> TCP_CLIENTS;

}  // namespace

void _mark_last_nh3() {
    double t = wall_seconds();
    std::lock_guard lock(LAST_NH3_LOCK);
    LAST_NH3_S = t;
}

std::optional<long long> _age_last_nh3() {
    std::optional<double> last;
    {
        std::lock_guard lock(LAST_NH3_LOCK);
        last = LAST_NH3_S;
    }
    if (!last) return std::nullopt;
    // Truncated, so 12.9 s counts as 12; a clock set back would make the age negative, which
    // becomes 0.
    long long age = static_cast<long long>(std::trunc(wall_seconds() - *last));
    return age < 0 ? 0 : age;
}

std::pair<std::string, std::string> status_for_age(std::optional<long long> age) {
    if (!age) return {"\U0001F534", "offline"};
    // Both bounds are inclusive: an age equal to STALE_S is still live, and one equal to OFFLINE_S
    // is still late.
    if (*age <= STALE_S) return {"\U0001F7E2", "live"};
    if (*age <= OFFLINE_S) return {"\U0001F7E0", "late " + std::to_string(*age) + "s"};
    return {"\U0001F534", "offline " + std::to_string(*age) + "s"};
}

std::pair<std::string, std::string> _global_status_for_card() { return status_for_age(_age_last_nh3()); }

void _mark_net_activity() {
    double t = wall_seconds();
    std::lock_guard lock(BROKER_LOCK);
    last_net_activity = t;
}

std::string _get_broker_status() {
    std::size_t n_ws = 0;
    std::size_t n_tcp = 0;
    std::optional<double> age;
    {
        std::lock_guard lock(BROKER_LOCK);
        n_ws = WS_CLIENTS.size();
        n_tcp = TCP_CLIENTS.size();
        if (last_net_activity > 0.0) age = wall_seconds() - last_net_activity;
    }
    // Not raised to 0: a clock set back shows a negative age here.
    std::string freshness =
        age ? "derni\u00e8re donn\u00e9e il y a " + std::to_string(static_cast<long long>(std::trunc(*age))) + "s"
            : "aucune donn\u00e9e r\u00e9seau";
    return "Broker: WS=" + std::to_string(n_ws) + " clients, TCP=" + std::to_string(n_tcp) + " clients, " + freshness;
}

void add_tcp_client(const std::string& label) {
    std::lock_guard lock(BROKER_LOCK);
    // A set, so a label added twice counts as one client and a single removal drops it; labels
    // have to be distinct per connection for the count to match.
    TCP_CLIENTS.insert(label);
}
void remove_tcp_client(const std::string& label) {
    std::lock_guard lock(BROKER_LOCK);
    TCP_CLIENTS.erase(label);
}
void add_ws_client(const std::string& label) {
    std::lock_guard lock(BROKER_LOCK);
    WS_CLIENTS.insert(label);
}
void remove_ws_client(const std::string& label) {
    std::lock_guard lock(BROKER_LOCK);
    WS_CLIENTS.erase(label);
}

// The two locks are taken one after the other, never together, so another thread can briefly see
// the reading gone while the clients are still listed.
void reset_link_state() {
    {
        std::lock_guard lock(LAST_NH3_LOCK);
        LAST_NH3_S.reset();
    }
    std::lock_guard lock(BROKER_LOCK);
    last_net_activity = 0.0;
    WS_CLIENTS.clear();
    TCP_CLIENTS.clear();
}

}  // namespace nh3::core
