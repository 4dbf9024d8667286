// What forwarding tells the console while its broker cannot be reached: each failed attempt with
// the wait before the next one (doubling), and, while rows wait, how many.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "core/mqtt_settings.hpp"
#include "core/settings.hpp"
#include "forward/forwarder.hpp"
#include "tests/support/station.hpp"

using namespace nh3;
using namespace std::chrono_literals;

namespace {

using namespace nh3::testsupport;

TEST(ForwardConsole, RetriesDoubleTheirWaitAndTheLagIsCounted) {
    TempDir dir;
    core::settings_at_start().DATA_DIR = dir.path();
    std::string text = "t_pc,ts_ms,freq_hz,r2_ohm,t_c,rh_pct,p_hpa,vbat,soc,deviceId,src\n";
    for (int i = 0; i < 3; ++i) text += "2025-03-14T09:26:53," + std::to_string(i) + ",,,,,,,,Z,ws\n";
    write_file(dir.path() / "live_Z.csv", text);

    core::MqttSettings s;
    s.host = "127.0.0.1";
    s.port = free_tcp_port();  // nothing listens there
    s.station_id = "st";
    s.from_start = true;
    forward::Options options;
    options.lag_period = std::chrono::seconds(2);

    ::testing::internal::CaptureStdout();
    forward::start_forwarding(s, options);
    std::this_thread::sleep_for(4500ms);
    forward::stop_forwarding();
    std::string out = ::testing::internal::GetCapturedStdout();

    auto first = out.find("[MQTT] connexion perdue (connexion refus\u00e9e), nouvel essai dans 1 s\n");
    auto second = out.find("[MQTT] connexion perdue (connexion refus\u00e9e), nouvel essai dans 2 s\n");
    auto third = out.find("[MQTT] connexion perdue (connexion refus\u00e9e), nouvel essai dans 4 s\n");
    ASSERT_NE(first, std::string::npos) << out;
    ASSERT_NE(second, std::string::npos) << out;
    ASSERT_NE(third, std::string::npos) << out;
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
    EXPECT_NE(out.find("[MQTT] 3 lignes en attente d'envoi au broker\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("connect\u00e9"), std::string::npos) << out;
}

}  // namespace
