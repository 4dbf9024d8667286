/*
 * Encodes MQTT client packets by appending them to a caller's buffer, and decodes what the broker
 * sends back. Each append function adds up its body size first, because the fixed header carrying
 * that size goes out before the body. For input, read_packet splits one packet off the front, and
 * puback_id or connack_code then interprets its body. No state is kept between calls.
 */
#include "forward/mqtt_packets.hpp"

namespace nh3::forward::mqtt {

namespace {

constexpr std::size_t MAX_REMAINING = 268'435'455;  // four bytes of remaining length

void append_u16(std::string& out, std::size_t v) {
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
    out.push_back(static_cast<char>(v & 0xFF));
}

void append_text(std::string& out, std::string_view text) {
    append_u16(out, text.size());
    out.append(text);
}

// The size goes out in groups of seven bits, lowest first, with the top bit set while more follow:
// 321 becomes 0xC1 0x02. Zero still takes one byte.
void append_fixed_header(std::string& out, std::uint8_t first, std::size_t remaining) {
    out.push_back(static_cast<char>(first));
    do {
        auto byte = static_cast<std::uint8_t>(remaining % 128);
        remaining /= 128;
        if (remaining > 0) byte = static_cast<std::uint8_t>(byte | 0x80);
        out.push_back(static_cast<char>(byte));
    } while (remaining > 0);
}

}  // namespace

void append_connect(std::string& out, const ConnectFields& f) {
    const bool user = !f.username.empty();
    const bool password = user && !f.password.empty();
    const bool will = !f.will_topic.empty();
    // Ten bytes are fixed: the length-prefixed "MQTT" (6), level (1), flags (1) and keepalive (2).
    // Every 2 is a text's length prefix. These sums must match what is appended below, or the
    // broker misreads where the packet ends.
    std::size_t remaining = 10 + 2 + f.client_id.size();
    if (will) remaining += 2 + f.will_topic.size() + 2 + f.will_payload.size();
    if (user) remaining += 2 + f.username.size();
    if (password) remaining += 2 + f.password.size();
    append_fixed_header(out, 0x10, remaining);
    append_text(out, "MQTT");
    out.push_back(4);           // protocol level 3.1.1
    std::uint8_t flags = 0x02;  // clean session: what was not acknowledged is sent again from the cursors
    if (will) flags = static_cast<std::uint8_t>(flags | 0x04 | 0x08 | 0x20);  // will, QoS 1, retained
    if (password) flags = static_cast<std::uint8_t>(flags | 0x40);
    if (user) flags = static_cast<std::uint8_t>(flags | 0x80);
    out.push_back(static_cast<char>(flags));
    append_u16(out, f.keepalive_s);
    append_text(out, f.client_id);
    // The protocol fixes this field order; the flags only tell which are present.
    if (will) {
        append_text(out, f.will_topic);
        append_text(out, f.will_payload);
    }
    if (user) append_text(out, f.username);
    if (password) append_text(out, f.password);
}

void append_publish(std::string& out, std::string_view topic, std::string_view payload, std::uint16_t packet_id,
                    bool retain) {
    const bool qos1 = packet_id != 0;
    std::uint8_t first = 0x30;
    if (qos1) first = static_cast<std::uint8_t>(first | 0x02);
    if (retain) first = static_cast<std::uint8_t>(first | 0x01);
    // The payload has no length prefix; the receiver takes whatever remains after the topic and
    // packet id.
    append_fixed_header(out, first, 2 + topic.size() + (qos1 ? 2 : 0) + payload.size());
    append_text(out, topic);
    if (qos1) append_u16(out, packet_id);
    out.append(payload);
}

// The explicit length keeps the zero byte, where a plain C string would end.
void append_pingreq(std::string& out) { out.append("\xC0\x00", 2); }

void append_disconnect(std::string& out) { out.append("\xE0\x00", 2); }

// Unless the result is packet, `packet` and `used` stay untouched. The body is a view into `in`,
// so use it before that buffer changes.
ReadResult read_packet(std::string_view in, Packet& packet, std::size_t& used) {
    if (in.size() < 2) return ReadResult::need_more;
    std::size_t remaining = 0, multiplier = 1, at = 1;
    while (true) {
        if (at >= in.size()) return ReadResult::need_more;
        if (at > 4) return ReadResult::malformed;
        const auto byte = static_cast<std::uint8_t>(in[at++]);
        remaining += (byte & 0x7Fu) * multiplier;
        multiplier *= 128;
        if ((byte & 0x80u) == 0) break;
    }
    if (remaining > MAX_REMAINING) return ReadResult::malformed;
    if (in.size() - at < remaining) return ReadResult::need_more;
    const auto first = static_cast<std::uint8_t>(in[0]);
    packet.type = static_cast<std::uint8_t>(first >> 4);
    packet.flags = static_cast<std::uint8_t>(first & 0x0F);
    packet.body = in.substr(at, remaining);
    used = at + remaining;
    return ReadResult::packet;
}

std::uint16_t puback_id(const Packet& packet) {
    if (packet.body.size() != 2) return 0;
    return static_cast<std::uint16_t>((static_cast<std::uint8_t>(packet.body[0]) << 8) |
                                      static_cast<std::uint8_t>(packet.body[1]));
}

int connack_code(const Packet& packet) {
    if (packet.body.size() != 2) return -1;
    // The first byte holds the session-present flag, not the result.
    return static_cast<std::uint8_t>(packet.body[1]);
}

}  // namespace nh3::forward::mqtt
