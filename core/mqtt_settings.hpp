#pragma once
// Settings of forwarding to an MQTT broker, from the environment. Forwarding is off while
// MQTT_URL is unset; the other variables are then not read at all.
#include <optional>
#include <string>
#include <string_view>

namespace nh3::core {

struct MqttSettings {
    bool tls = false;           // mqtts://
    std::string host;           // as written in the URL, without the brackets of an IPv6 address
    int port = 1883;            // 1883, or 8883 with TLS, unless the URL names one
    std::string username;       // empty: none
    std::string password;       // never printed
    std::string topic = "nh3";  // MQTT_TOPIC: prefix of every topic
    std::string station_id;     // STATION_ID, or the host name
    bool from_start = false;    // MQTT_FROM=start: rows already in the live files are sent too
};

// Host and port of an MQTT URL: "mqtt://host[:port]" or "mqtts://host[:port]". Throws
// std::runtime_error naming MQTT_URL for anything else. User names and passwords are refused in
// the URL (they belong in MQTT_USERNAME and MQTT_PASSWORD), and the value is then not repeated.
MqttSettings parse_mqtt_url(std::string_view url);

// Reads MQTT_URL and, when it is set, MQTT_USERNAME, MQTT_PASSWORD, MQTT_TOPIC, STATION_ID and
// MQTT_FROM into MQTT. Throws std::runtime_error naming the variable for a bad value.
void read_mqtt_settings();

}  // namespace nh3::core
