// The MQTT packets forwarding writes and reads itself: lengths at every size step, packets cut at
// any byte by the reads, and a CONNECT byte for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "forward/mqtt_packets.hpp"

using namespace nh3::forward;

namespace {

// Takes ints so that values above 0x7F can be listed without a narrowing error; each is cut to one
// char. Appending one at a time keeps zero bytes, which a C string would end at.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// Every whole packet of `stream`, read as forwarding reads what arrives: chunk by chunk, each
// appended to what was left over.
std::vector<mqtt::Packet> read_in_chunks(const std::string& stream, std::size_t chunk, std::vector<std::string>& keep) {
    std::vector<mqtt::Packet> packets;
    std::string pending;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
        // substr stops at the end of the stream, so the last chunk may be shorter than the rest.
        pending += stream.substr(at, chunk);
        std::size_t used = 0;
        mqtt::Packet p;
        // One chunk can complete several packets, so reading goes on until nothing whole is left.
        // A malformed result ends the loop too, and its bytes then fail the check that pending is
        // empty.
        while (mqtt::read_packet(pending, p, used) == mqtt::ReadResult::packet) {
            // The body is copied out before the erase below shifts pending's bytes. The packet
            // then refers to the copy, so keep must outlive the packets and should not reallocate
            // while they are in use.
            keep.push_back(std::string(p.body));
            p.body = keep.back();
            packets.push_back(p);
            pending.erase(0, used);
        }
    }
    EXPECT_TRUE(pending.empty()) << pending.size() << " bytes left unread";
    return packets;
}

TEST(ForwardPackets, PublishLengthsAtEachSizeStepReadBackWhole) {
    // Remaining lengths take one more byte at 128, 16,384 and 2,097,152.
    struct Case {
        std::size_t payload;
        std::size_t header;  // fixed header bytes
    };
    const std::string topic = "nh3/st/A/reading";
    // Two bytes of topic length, 16 of topic and two of packet id: 20 bytes counted in the
    // remaining length besides the payload.
    const std::size_t overhead = 2 + topic.size() + 2;
    // Payloads on both sides of each step. With 107 bytes the remaining length is 127 and fits one
    // byte, so the header is 2; with 108 it is 128, takes two bytes, and the header is 3.
    const Case cases[] = {
        {0, 2},
        {127 - overhead, 2},
        {128 - overhead, 3},
        {16383 - overhead, 3},
        {16384 - overhead, 4},
        {2097152 - overhead, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        std::string payload(c.payload, 'x');
        // A last byte unlike the others makes a shifted payload compare unequal. back() on an
        // empty string is undefined, hence the test.
        if (!payload.empty()) payload.back() = 'z';
        std::string out;
        mqtt::append_publish(out, topic, payload, 0x1234, false);
        ASSERT_EQ(out.size(), c.header + overhead + c.payload);
        EXPECT_EQ(static_cast<std::uint8_t>(out[0]), 0x32) << "PUBLISH, QoS 1, not retained";
        mqtt::Packet p;
        std::size_t used = 0;
        ASSERT_EQ(mqtt::read_packet(out, p, used), mqtt::ReadResult::packet);
        EXPECT_EQ(used, out.size());
        EXPECT_EQ(p.type, 3);
        EXPECT_EQ(p.body.substr(2, topic.size()), topic);
        // The id 0x1234 goes high byte first, right after the topic.
        EXPECT_EQ(p.body.substr(2 + topic.size(), 2), bytes({0x12, 0x34}));
        EXPECT_EQ(p.body.substr(overhead), payload);
        // One byte short of whole is not a packet yet.
        EXPECT_EQ(mqtt::read_packet(std::string_view(out).substr(0, out.size() - 1), p, used),
                  mqtt::ReadResult::need_more);
    }
}

TEST(ForwardPackets, FlagsOfRetainedAndQos0Messages) {
    struct Case {
        std::uint16_t id;
        bool retain;
        int first;
        std::size_t size;
    };
    // Id 0 selects QoS 0 and leaves out the two id bytes: 17 bytes with an id, 15 without. In the
    // first byte, 0x30 is PUBLISH, 0x02 is QoS 1 and 0x01 is retain, so 0x33 has both flags.
    for (const Case c : {Case{1, true, 0x33, 2 + 2 + 5 + 2 + 6}, Case{0, false, 0x30, 2 + 2 + 5 + 6},
                         Case{0, true, 0x31, 2 + 2 + 5 + 6}}) {
        std::string out;
        mqtt::append_publish(out, "nh3/x", "online", c.id, c.retain);
        EXPECT_EQ(static_cast<std::uint8_t>(out[0]), c.first);
        EXPECT_EQ(out.size(), c.size);
    }
}

TEST(ForwardPackets, AcknowledgementsCutAtAnyByteAreEachReadOnce) {
    // A CONNACK, 300 PUBACKs and a PINGRESP, as one read or as reads of any size.
    std::string stream = bytes({0x20, 0x02, 0x00, 0x00});
    // Ids past 255 need the high byte: 300 is sent as 0x01, 0x2C.
    for (int id = 1; id <= 300; ++id) stream += bytes({0x40, 0x02, id >> 8, id & 0xFF});
    stream += bytes({0xD0, 0x00});
    // Size 1 cuts after every byte, 3 and 7 drift across the 4-byte packets, 64 brings many
    // packets at once, and the last size gives the whole stream in one read.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{64}, stream.size()}) {
        SCOPED_TRACE(chunk);
        std::vector<std::string> keep;
        // Room for more than the 302 bodies, so that keep never reallocates and moves the strings
        // the packets refer to.
        keep.reserve(400);
        auto packets = read_in_chunks(stream, chunk, keep);
        ASSERT_EQ(packets.size(), 302u);
        EXPECT_EQ(packets.front().type, static_cast<int>(mqtt::PacketType::connack));
        EXPECT_EQ(mqtt::connack_code(packets.front()), 0);
        // The CONNACK takes index 0, so each PUBACK's index equals its id.
        for (int id = 1; id <= 300; ++id) {
            ASSERT_EQ(packets[static_cast<std::size_t>(id)].type, static_cast<int>(mqtt::PacketType::puback));
            ASSERT_EQ(mqtt::puback_id(packets[static_cast<std::size_t>(id)]), id);
        }
        EXPECT_EQ(packets.back().type, static_cast<int>(mqtt::PacketType::pingresp));
    }
}

TEST(ForwardPackets, BadPacketsAreToldApart) {
    struct Case {
        const char* name;
        std::string in;
        mqtt::ReadResult result;
    };
    // The high bit of a length byte says another follows. MQTT allows four, so a fourth byte of
    // 0xFF is malformed, while one of 0x7F ends the largest length, 268,435,455.
    const Case cases[] = {
        {"a length of five bytes", bytes({0x40, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), mqtt::ReadResult::malformed},
        {"the largest length, its body not in yet", bytes({0x30, 0xFF, 0xFF, 0xFF, 0x7F}), mqtt::ReadResult::need_more},
        {"one byte", bytes({0x40}), mqtt::ReadResult::need_more},
        {"nothing", "", mqtt::ReadResult::need_more},
    };
    for (const Case& c : cases) {
        mqtt::Packet p;
        std::size_t used = 0;
        EXPECT_EQ(mqtt::read_packet(c.in, p, used), c.result) << c.name;
    }
    // Refusals carry their code; a CONNACK or PUBACK of the wrong size gives nothing usable.
    mqtt::Packet p;
    std::size_t used = 0;
    const std::string refused = bytes({0x20, 0x02, 0x00, 0x05});
    ASSERT_EQ(mqtt::read_packet(refused, p, used), mqtt::ReadResult::packet);
    EXPECT_EQ(mqtt::connack_code(p), 5);
    // A PUBACK with one body byte is still a whole packet for read_packet; puback_id is what turns
    // it down, with 0, which MQTT never uses as an id.
    const std::string short_ack = bytes({0x40, 0x01, 0x07});
    ASSERT_EQ(mqtt::read_packet(short_ack, p, used), mqtt::ReadResult::packet);
    EXPECT_EQ(mqtt::puback_id(p), 0);
    // -1 keeps an unusable CONNACK apart from code 0, which means accepted.
    EXPECT_EQ(mqtt::connack_code(p), -1);
}

TEST(ForwardPackets, ConnectCarriesTheWillAndTheCredentialsInOrder) {
    struct Case {
        const char* name;
        const char* username;
        const char* password;
        int flags;
        std::string tail;
    };
    // 0x2E is a retained will at QoS 1 (0x20, 0x08, 0x04) with a clean session (0x02). A user adds
    // 0x80, giving 0xAE, and a password adds 0x40, giving 0xEE.
    const Case cases[] = {
        {"no user", "", "", 0x2E, ""},
        {"a user without a password", "u", "", 0xAE, bytes({0, 1, 'u'})},
        {"a user and a password", "u", "pw", 0xEE, bytes({0, 1, 'u', 0, 2, 'p', 'w'})},
        {"a password without a user is not sent", "", "pw", 0x2E, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mqtt::ConnectFields f;
        f.client_id = "id";
        f.keepalive_s = 30;
        f.username = c.username;
        f.password = c.password;
        f.will_topic = "s";
        f.will_payload = "off";
        std::string out;
        mqtt::append_connect(out, f);
        std::string body =
            bytes({0, 4, 'M', 'Q', 'T', 'T', 4, c.flags, 0, 30, 0, 2, 'i', 'd', 0, 1, 's', 0, 3, 'o', 'f', 'f'}) +
            c.tail;
        // The body is 22 bytes plus a tail of at most 7, below 128, so its length fits the single
        // byte written here.
        EXPECT_EQ(out, bytes({0x10, static_cast<int>(body.size())}) + body);
    }
}

}  // namespace
