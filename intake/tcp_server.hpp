#pragma once
// The TCP line server: boards send one JSON reading per line.
#include <netinet/in.h>

#include <cstddef>

#include "core/connection_caps.hpp"

namespace nh3::intake {

// Unterminated bytes a client may send before its connection is ended.
inline constexpr std::size_t MAX_LINE_BYTES = 1 << 20;

// The accept thread: listens on 0.0.0.0:TCP_PORT and starts one thread per client.
// Returns (ending the thread) only when the listening socket cannot be set up.
void tcp_server_thread();

// One client's thread body: reads lines until the client closes or a line ends the connection.
// `id` is the connection's place in the board caps, given back when it ends.
void handle_tcp_client(int conn, sockaddr_in addr, core::ConnectionId id);

}  // namespace nh3::intake
