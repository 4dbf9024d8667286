#pragma once
// A board's WebSocket connection to the station. Beast stays inside ws_link.cpp.
#include <memory>
#include <string>
#include <string_view>

namespace nh3::sim {

struct WsLink;

struct WsLinkDeleter {
    void operator()(WsLink* link) const;
};
using WsLinkPtr = std::unique_ptr<WsLink, WsLinkDeleter>;

// Opens ws://host:port/ with the header X-Device-Id. Throws std::runtime_error on failure.
WsLinkPtr ws_open(const std::string& host, int port, std::string_view device_id);

// Sends one text message. Throws std::runtime_error when the connection is lost.
void ws_send(WsLink& link, std::string_view text);

// Closes with the closing handshake; the station has taken in every message sent before it.
void ws_close(WsLink& link);

}  // namespace nh3::sim
