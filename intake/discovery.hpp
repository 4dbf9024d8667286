#pragma once
// The discovery responder: "HELLO_NH3:..." datagrams get "OK_NH3:{TCP_PORT}" back.

namespace nh3::intake {

// The discovery thread: returns (ending the thread) only when its socket cannot be set up.
void udp_discovery_thread();

}  // namespace nh3::intake
