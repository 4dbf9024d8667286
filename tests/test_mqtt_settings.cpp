// Forwarding settings from the environment: what is accepted, and a clear refusal naming the
// variable for everything else.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>

#include "core/mqtt_settings.hpp"
#include "core/settings.hpp"

using namespace nh3;

namespace {

const char* const VARIABLES[] = {"MQTT_URL", "MQTT_USERNAME", "MQTT_PASSWORD", "MQTT_TOPIC", "STATION_ID", "MQTT_FROM"};

// Sets exactly these forwarding variables for one check, the others unset.
void set_only(const std::map<std::string, std::string>& vars) {
    for (const char* v : VARIABLES) ::unsetenv(v);
    for (auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
}

// The message of the refusal, or "" when accepted.
std::string refusal(const std::map<std::string, std::string>& vars) {
    set_only(vars);
    try {
        core::read_mqtt_settings();
        return "";
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}

TEST(MqttSettings, UrlsAccepted) {
    struct Case {
        const char* url;
        bool tls;
        const char* host;
        int port;
    };
    const Case cases[] = {
        {"mqtt://broker", false, "broker", 1883},
        {"mqtt://broker:1884", false, "broker", 1884},
        {"mqtts://broker.example.org", true, "broker.example.org", 8883},
        {"mqtts://10.0.0.5:9883", true, "10.0.0.5", 9883},
        {"mqtt://broker/", false, "broker", 1883},
        {"mqtt://[::1]:1883", false, "::1", 1883},
        {"mqtt://[fe80::1]", false, "fe80::1", 1883},
    };
    for (const auto& c : cases) {
        auto s = core::parse_mqtt_url(c.url);
        EXPECT_EQ(s.tls, c.tls) << c.url;
        EXPECT_EQ(s.host, c.host) << c.url;
        EXPECT_EQ(s.port, c.port) << c.url;
    }
}

TEST(MqttSettings, BadUrlsNameTheVariable) {
    for (const char* url :
         {"", "broker:1883", "http://broker", "tcp://broker:1883", "mqtt://", "mqtt://:1883",
          "mqtt://broker:", "mqtt://broker:0", "mqtt://broker:65536", "mqtt://broker:12ab", "mqtt://broker:-1",
          "mqtt://broker/path", "mqtt://broker:1883/x", "mqtt://[::1", "mqtt://[::1]x", "MQTT://broker"}) {
        std::string why = refusal({{"MQTT_URL", url}});
        EXPECT_NE(why.find("MQTT_URL"), std::string::npos) << "'" << url << "' was accepted";
    }
}

TEST(MqttSettings, PasswordInTheUrlIsRefusedWithoutRepeatingIt) {
    std::string why = refusal({{"MQTT_URL", "mqtt://user:s3cr3t-pw@broker:1883"}});
    EXPECT_NE(why.find("MQTT_URL"), std::string::npos) << why;
    EXPECT_EQ(why.find("s3cr3t-pw"), std::string::npos) << why;
}

TEST(MqttSettings, DefaultsAndValues) {
    set_only({{"MQTT_URL", "mqtt://127.0.0.1:1883"}});
    core::read_mqtt_settings();
    ASSERT_TRUE(core::settings().MQTT.has_value());
    EXPECT_EQ(core::settings().MQTT->topic, "nh3");
    EXPECT_FALSE(core::settings().MQTT->from_start);
    EXPECT_FALSE(core::settings().MQTT->station_id.empty()) << "the host name stands in";
    EXPECT_EQ(core::settings().MQTT->station_id.find_first_of("/+#"), std::string::npos);
    EXPECT_TRUE(core::settings().MQTT->username.empty());

    set_only({{"MQTT_URL", "mqtts://b"},
              {"MQTT_USERNAME", "st1"},
              {"MQTT_PASSWORD", "pw"},
              {"MQTT_TOPIC", "plant/nh3"},
              {"STATION_ID", "hall-2"},
              {"MQTT_FROM", "start"}});
    core::read_mqtt_settings();
    ASSERT_TRUE(core::settings().MQTT.has_value());
    EXPECT_EQ(core::settings().MQTT->username, "st1");
    EXPECT_EQ(core::settings().MQTT->password, "pw");
    EXPECT_EQ(core::settings().MQTT->topic, "plant/nh3");
    EXPECT_EQ(core::settings().MQTT->station_id, "hall-2");
    EXPECT_TRUE(core::settings().MQTT->from_start);
}

TEST(MqttSettings, OffWhenUrlUnsetWhateverTheOthers) {
    EXPECT_EQ(refusal({{"MQTT_FROM", "yesterday"}, {"STATION_ID", "a/b"}}), "");
    EXPECT_FALSE(core::settings().MQTT.has_value());
}

TEST(MqttSettings, BadValuesNameTheirVariable) {
    struct Case {
        const char* variable;
        const char* value;
    };
    const Case cases[] = {
        {"MQTT_FROM", "yesterday"}, {"MQTT_FROM", ""},     {"MQTT_FROM", "NOW"},   {"STATION_ID", ""},
        {"STATION_ID", "a/b"},      {"STATION_ID", "a+b"}, {"STATION_ID", "#"},    {"MQTT_TOPIC", ""},
        {"MQTT_TOPIC", "nh3/#"},    {"MQTT_TOPIC", "+"},   {"MQTT_TOPIC", "/nh3"}, {"MQTT_TOPIC", "nh3/"},
        {"MQTT_TOPIC", "a//b"},
    };
    for (const auto& c : cases) {
        std::string why = refusal({{"MQTT_URL", "mqtt://b"}, {c.variable, c.value}});
        EXPECT_NE(why.find(c.variable), std::string::npos) << c.variable << "='" << c.value << "': " << why;
    }
    // A password needs a user name; the refusal does not repeat the password.
    std::string why = refusal({{"MQTT_URL", "mqtt://b"}, {"MQTT_PASSWORD", "hunter2"}});
    EXPECT_NE(why.find("MQTT_USERNAME"), std::string::npos) << why;
    EXPECT_EQ(why.find("hunter2"), std::string::npos) << why;
    set_only({});
}

}  // namespace
