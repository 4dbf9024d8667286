// What forwarding tells the console while its broker cannot be reached: each failed attempt with
// the wait before the next one (doubling), and, while rows wait, how many.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "core/log.hpp"
#include "core/mqtt_settings.hpp"
#include "core/settings.hpp"
#include "forward/forwarder.hpp"
#include "tests/support/station.hpp"

using namespace nh3;
using namespace std::chrono_literals;

namespace {

using namespace nh3::testsupport;

// Standard output into a file while it lives, readable as it grows.
class StdoutToFile {
public:
    explicit StdoutToFile(std::filesystem::path file) : file_(std::move(file)) {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
    }
    ~StdoutToFile() {
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }
    StdoutToFile(const StdoutToFile&) = delete;
    StdoutToFile& operator=(const StdoutToFile&) = delete;
    std::string text() const { return read_file(file_); }

private:
    std::filesystem::path file_;
    int saved_ = -1;
};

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

    const std::string third_line = "[MQTT] connexion perdue (connexion refus\u00e9e), nouvel essai dans 4 s\n";
    const std::string lag_line = "[MQTT] 3 lignes en attente d'envoi au broker\n";
    std::string out;
    {
        StdoutToFile console(dir.path() / "console.txt");
        forward::start_forwarding(s, options);
        // The third attempt fails about 3 s in, the lag is told every 2 s: waited for, not timed.
        wait_until(
            [&] {
                out = console.text();
                return out.find(third_line) != std::string::npos && out.find(lag_line) != std::string::npos;
            },
            30s);
        forward::stop_forwarding();
        core::flush_log();
        out = console.text();
    }

    auto first = out.find("[MQTT] connexion perdue (connexion refus\u00e9e), nouvel essai dans 1 s\n");
    auto second = out.find("[MQTT] connexion perdue (connexion refus\u00e9e), nouvel essai dans 2 s\n");
    auto third = out.find(third_line);
    ASSERT_NE(first, std::string::npos) << out;
    ASSERT_NE(second, std::string::npos) << out;
    ASSERT_NE(third, std::string::npos) << out;
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
    EXPECT_NE(out.find(lag_line), std::string::npos) << out;
    EXPECT_EQ(out.find("connect\u00e9"), std::string::npos) << out;
}

}  // namespace
