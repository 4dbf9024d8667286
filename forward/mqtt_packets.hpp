#pragma once
// The few MQTT 3.1.1 packets forwarding needs, written into and read from plain byte buffers, so
// that many messages go out in one write and many acknowledgements come in with one read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nh3::forward::mqtt {

struct ConnectFields {
    std::string_view client_id;
    std::uint16_t keepalive_s = 30;
    std::string_view username;  // empty: none
    std::string_view password;  // empty: none (only with a user name)
    std::string_view will_topic;
    std::string_view will_payload;  // sent retained with QoS 1 when the connection ends without a goodbye
};

void append_connect(std::string& out, const ConnectFields& fields);
// QoS 1 when packet_id is not 0, else QoS 0.
void append_publish(std::string& out, std::string_view topic, std::string_view payload, std::uint16_t packet_id,
                    bool retain);
void append_pingreq(std::string& out);
void append_disconnect(std::string& out);

enum class PacketType : std::uint8_t {
    connack = 2,
    puback = 4,
    pingresp = 13,
};

struct Packet {
    std::uint8_t type = 0;  // the high four bits of the first byte
    std::uint8_t flags = 0;
    std::string_view body;  // after the fixed header
};

enum class ReadResult { packet, need_more, malformed };

// Reads the packet at the front of `in`: its parts and how many bytes it took (`used`).
ReadResult read_packet(std::string_view in, Packet& packet, std::size_t& used);

// The packet identifier a PUBACK carries; 0 when its body is not two bytes.
std::uint16_t puback_id(const Packet& packet);
// The return code of a CONNACK (0: accepted); -1 when its body is not two bytes.
int connack_code(const Packet& packet);

}  // namespace nh3::forward::mqtt
