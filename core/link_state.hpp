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
// (emoji, label) of the link status shown on every overview card.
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
