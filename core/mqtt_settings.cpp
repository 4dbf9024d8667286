/*
 * Turns the MQTT environment variables into one checked MqttSettings value held in the shared
 * settings. read_mqtt_settings clears the stored value, parses the URL for scheme, host and port,
 * then fills and checks the rest in a local copy, which it stores only after the last check
 * passes. A refused value therefore leaves forwarding unset, not half configured. Bad values end
 * in refuse, which throws, so code after a call to it can rely on the condition it tested.
 */
#include "core/mqtt_settings.hpp"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <stdexcept>

#include "core/settings.hpp"

namespace nh3::core {

namespace {

// With an empty value the quoted part is left out of the message. Callers pass "" where the value
// must not be shown or where the variable is simply missing.
[[noreturn]] void refuse(const char* variable, std::string_view value, std::string_view why) {
    std::string text = std::string("invalid value for ") + variable + ": ";
    if (!value.empty()) text += "'" + std::string(value) + "' ";
    text += why;
    throw std::runtime_error(text);
}

// A variable set to the empty string counts as set: it gives an empty text, not the fallback. An
// empty MQTT_TOPIC is therefore refused below and does not become "nh3".
std::string env_or(const char* name, std::string_view fallback) {
    const char* raw = std::getenv(name);
    return raw ? std::string(raw) : std::string(fallback);
}

// One topic level that needs no escaping: not empty, no "/", "+", "#" or NUL.
bool is_plain_topic_level(std::string_view s) {
    // The explicit length 4 keeps the NUL in the searched set; without it the literal would end
    // there.
    return !s.empty() && s.find_first_of(std::string_view("/+#\0", 4)) == std::string_view::npos;
}

std::string host_name() {
    char buf[HOST_NAME_MAX + 1] = {};
    // The last byte of the zeroed buffer is not offered to gethostname, so the name is terminated
    // even when it fills the rest.
    if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "station";
    return buf;
}

}  // namespace

MqttSettings parse_mqtt_url(std::string_view url) {
    MqttSettings s;
    std::string_view rest;
    if (url.starts_with("mqtt://")) {
        rest = url.substr(7);
    } else if (url.starts_with("mqtts://")) {
        rest = url.substr(8);
        s.tls = true;
        s.port = 8883;
    } else {
        refuse("MQTT_URL", url, "is not mqtt://host[:port] or mqtts://host[:port]");
    }
    if (rest.find('@') != std::string_view::npos) {
        // A password may stand there: never repeat it.
        refuse("MQTT_URL", "", "must not hold a user name or password (use MQTT_USERNAME and MQTT_PASSWORD)");
    }
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    std::string_view port_text;
    if (rest.starts_with('[')) {  // an IPv6 address
        auto close = rest.find(']');
        if (close == std::string_view::npos) refuse("MQTT_URL", url, "has an unclosed '['");
        // For "[::1]:1884" the host becomes "::1" and ":1884" remains, so colons inside the
        // brackets are not taken for the port separator.
        s.host = std::string(rest.substr(1, close - 1));
        std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') refuse("MQTT_URL", url, "is not mqtt://host[:port] or mqtts://host[:port]");
            port_text = after.substr(1);
            if (port_text.empty()) refuse("MQTT_URL", url, "has an empty port");
        }
    } else {
        auto colon = rest.find(':');
        // Without a colon, find gives npos and substr takes all of the rest as the host.
        s.host = std::string(rest.substr(0, colon));
        if (colon != std::string_view::npos) {
            port_text = rest.substr(colon + 1);
            if (port_text.empty()) refuse("MQTT_URL", url, "has an empty port");
        }
    }
    if (s.host.empty()) refuse("MQTT_URL", url, "names no host");
    for (char c : s.host) {
        if (c == '/' || c == '?' || c == '#' || c == ' ' || c == '[' || c == ']' ||
            static_cast<unsigned char>(c) < 0x20) {
            refuse("MQTT_URL", url, "is not mqtt://host[:port] or mqtts://host[:port]");
        }
    }
    if (!port_text.empty()) {
        bool digits = port_text.find_first_not_of("0123456789") == std::string_view::npos;
        // The digit test is needed because parse_base10 also takes blanks and a sign, so ":+80"
        // would get through. Five characters are enough for 65535. When the URL names no port,
        // this block is skipped and the default chosen with the scheme stays.
        auto value = digits && port_text.size() <= 5 ? parse_base10(port_text) : std::nullopt;
        if (!value || *value < 1 || *value > 65535) refuse("MQTT_URL", url, "has a port that is not 1-65535");
        s.port = static_cast<int>(*value);
    }
    return s;
}

void read_mqtt_settings() {
    // Comes before the early return, so that a repeated call with MQTT_URL unset turns forwarding
    // off.
    settings_at_start().MQTT.reset();
    const char* url = std::getenv("MQTT_URL");
    if (url == nullptr) return;
    MqttSettings s = parse_mqtt_url(url);

    s.username = env_or("MQTT_USERNAME", "");
    s.password = env_or("MQTT_PASSWORD", "");
    // MQTT 3.1.1 carries a password only after a user name.
    if (!s.password.empty() && s.username.empty()) {
        refuse("MQTT_USERNAME", "", "must be set when MQTT_PASSWORD is");
    }

    s.topic = env_or("MQTT_TOPIC", "nh3");
    // '+' and '#' are subscription wildcards, which MQTT forbids in a topic that is published to.
    // Inner slashes are fine: "site/nh3" passes, while "site//nh3" has an empty level.
    if (s.topic.empty() || s.topic.find_first_of(std::string_view("+#\0", 3)) != std::string::npos ||
        s.topic.front() == '/' || s.topic.back() == '/' || s.topic.find("//") != std::string::npos) {
        refuse("MQTT_TOPIC", s.topic, "must be topic levels joined by '/', without '+', '#' or empty levels");
    }

    // An id that is set but empty is refused; the host name stands in only when the variable is
    // absent.
    if (const char* id = std::getenv("STATION_ID")) {
        s.station_id = id;
        if (!is_plain_topic_level(s.station_id)) {
            refuse("STATION_ID", s.station_id, "must be one topic level: not empty, without '/', '+' or '#'");
        }
    } else {
        s.station_id = host_name();
        // A host name never holds these; should one, it would break the topic tree.
        for (char& c : s.station_id) {
            if (c == '/' || c == '+' || c == '#') c = '_';
        }
    }

    std::string from = env_or("MQTT_FROM", "now");
    if (from == "now") {
        s.from_start = false;
    } else if (from == "start") {
        s.from_start = true;
    } else {
        refuse("MQTT_FROM", from, "is neither 'now' nor 'start'");
    }
    settings_at_start().MQTT = std::move(s);
}

}  // namespace nh3::core
