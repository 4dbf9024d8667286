// The free ports handed to tests: stations started side by side (on threads of one test, or by
// test programs run at once) pick their ports before any of them binds, so no port may be handed
// twice while its first taker lives.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "tests/support/station.hpp"

using namespace nh3::testsupport;

TEST(FreePorts, ThreadsPickingAtOnceNeverGetTheSamePort) {
    // 800 picks out of the 12,001 ports of the range: picks by a bind check alone meet about 26
    // times.
    constexpr int threads = 4, each = 200;
    std::vector<std::vector<int>> picked(threads);
    std::vector<std::thread> pickers;
    for (int t = 0; t < threads; ++t) {
        pickers.emplace_back([&picked, t] {
            for (int i = 0; i < each; ++i)
                picked[static_cast<std::size_t>(t)].push_back(i % 2 ? free_udp_port() : free_tcp_port());
        });
    }
    for (std::thread& p : pickers) p.join();
    std::set<int> distinct;
    for (const std::vector<int>& ports : picked) distinct.insert(ports.begin(), ports.end());
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(threads * each));
}
