#pragma once
// The station's memory of its network side: when the last reading came, when network data last
// came, and which TCP and WebSocket peers are connected. One state for the whole station.
#include <optional>
#include <string>
#include <utility>

namespace nh3::core {

void _mark_last_nh3();
// Whole seconds since the last reading (never below 0), or nothing before the first one.
std::optional<long long> _age_last_nh3();
// (emoji, label) of a status from the age of a last reading in whole seconds: "live" up to
// STALE_S, "late {age}s" up to OFFLINE_S, "offline {age}s" beyond, "offline" without a reading.
std::pair<std::string, std::string> status_for_age(std::optional<long long> age);
// The station-wide status: status_for_age of the last reading from any board.
std::pair<std::string, std::string> _global_status_for_card();
void _mark_net_activity();
// "Broker: WS={n} clients, TCP={n} clients, {freshness}"
std::string _get_broker_status();

void add_tcp_client(const std::string& label);
void remove_tcp_client(const std::string& label);
void add_ws_client(const std::string& label);
void remove_ws_client(const std::string& label);

// Back to the state at load: no reading, no activity, no clients.
void reset_link_state();

}  // namespace nh3::core
