// Boards over TCP and discovery, against the real program.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/station.hpp"

using namespace nh3;
using namespace std::chrono_literals;

namespace {

using namespace nh3::testsupport;

// getline removes the line feed but keeps a carriage return. A last line without a line feed is
// returned too, so a row that is still being written counts as a line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Data rows of a live file (header left out).
std::vector<std::string> rows_of(const std::string& text) {
    auto lines = lines_of(text);
    // A file with no content has no header to remove, and erasing from an empty vector is
    // undefined, so that case returns an empty list.
    if (!lines.empty()) lines.erase(lines.begin());
    return lines;
}

// gtest builds a new fixture for each test, so each test has its own station, output and live
// files, and its counts start from zero.
class TcpBoards : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes gtest skip the test body, so no test talks to a station that
    // never became ready.
    void SetUp() override { ASSERT_TRUE(station.wait_ready()) << station.out() << station.err(); }
    std::string live(const std::string& id) { return read_file(station.live_file(id)); }
    // Waits for the write lines of `count` readings in total.
    bool wait_writes(std::size_t count) {
        // The whole output is counted again at each try, so `count` is the total since the station
        // started and not the number of new lines since the last call.
        return wait_until([&] {
            std::string out = station.out();
            std::size_t n = 0;
            // Moving one character past a hit is enough to keep the next search from finding the
            // same one again.
            for (std::size_t p = 0; (p = out.find("[NET  WRITE]", p)) != std::string::npos; ++p) ++n;
            return n >= count;
        });
    }
    Station station;
};

TEST_F(TcpBoards, LinesAreCutWhateverThePackets) {
    int fd = connect_tcp(station.ports().tcp);
    // Two lines in one packet, one line over three packets, CR LF, blank lines.
    send_all(fd, "{\"deviceId\":\"A\",\"ts_ms\":1}\n{\"deviceId\":\"A\",\"ts_ms\":2}\r\n");
    // Three blank lines: an empty one, one of spaces with a carriage return, and one holding a
    // tab. None may give a row or a complaint.
    send_all(fd, "\n   \r\n\t\n");
    send_all(fd, "{\"deviceId\":\"A\",");
    // The pauses make it likely that the three pieces arrive in separate reads. Sent back to back,
    // they could be joined on the way.
    std::this_thread::sleep_for(50ms);
    send_all(fd, "\"ts_ms\":");
    std::this_thread::sleep_for(50ms);
    send_all(fd, "3}\n");
    // Invalid UTF-8 bytes inside an otherwise valid line are dropped.
    send_all(fd, "{\"deviceId\":\"A\",\"ts_ms\":4,\"t_c\":\"x\xff\xfey\"}\n");
    ASSERT_TRUE(wait_writes(4)) << station.out();
    auto rows = rows_of(live("A"));
    ASSERT_EQ(rows.size(), 4u);
    // A row's first field is 19 characters long, so the ts_ms field starts at column 19 with its
    // comma: row 0 has ",1," there and row 3 has ",4,". Three characters are enough because the
    // values have one digit.
    for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(rows[i].substr(19, 3), "," + std::to_string(i + 1) + ",") << rows[i];
    // The value sent was x, two invalid bytes, y. Only the two bytes are removed, and the rest
    // stays as one field.
    EXPECT_NE(rows[3].find(",xy,"), std::string::npos) << rows[3];
    std::string peer_line = "[TCP] client connected from 127.0.0.1:";
    EXPECT_NE(station.out().find(peer_line), std::string::npos);
    EXPECT_EQ(station.out().find("bad JSON"), std::string::npos) << "blank lines are skipped silently";
    close_fd(fd);
    EXPECT_TRUE(station.wait_for_out("[TCP] client disconnected 127.0.0.1:"));
}

TEST_F(TcpBoards, BadJsonIsShownAsBytesAndSkipped) {
    struct Case {
        std::string line;
        std::string shown;
    };
    // 200 bytes long, to show the cut: the expected text keeps the brace and 79 x, which is 80
    // bytes.
    const std::string long_line = "{" + std::string(199, 'x');
    const Case cases[] = {
        {"{\"a\":1} {\"b\":2}", "b'{\"a\":1} {\"b\":2}'"},
        {"not json", "b'not json'"},
        {"it's", "b\"it's\""},
        {"'\"\\\t\x01\xc3\xa9", "b'\\'\"\\\\\\t\\x01\\xc3\\xa9'"},
        {long_line, "b'{" + std::string(79, 'x') + "'"},
    };
    int fd = connect_tcp(station.ports().tcp);
    for (const auto& c : cases) send_all(fd, c.line + "\n");
    // Sent last on the same connection, so once it is written the bad lines before it have been
    // read, and the connection has outlived them.
    send_all(fd, "{\"deviceId\":\"B\",\"ts_ms\":9}\n");
    ASSERT_TRUE(wait_writes(1)) << station.out();
    std::string out = station.out();
    for (const auto& c : cases) {
        EXPECT_NE(out.find(": " + c.shown + "\n"), std::string::npos) << c.shown << "\n" << out;
    }
    EXPECT_NE(out.find("[TCP] bad JSON from 127.0.0.1:"), std::string::npos);
    EXPECT_EQ(rows_of(live("B")).size(), 1u) << "the connection goes on after bad lines";
    close_fd(fd);
}

TEST_F(TcpBoards, NonObjectEndsTheConnectionAndDropsTheRestOfTheBuffer) {
    for (const char* bad : {"42", "[1,2]"}) {
        int fd = connect_tcp(station.ports().tcp);
        // Marks where this turn's output begins. The previous turn's disconnect line would
        // otherwise satisfy the wait below.
        std::string before = station.out();
        // "42" uses the id N1 and "[1,2]" uses N2, so each turn counts rows in a live file of its
        // own.
        std::string id = std::string("N") + (bad[0] == '4' ? "1" : "2");
        // All three lines go out in one send, so the last one is likely to be in the station's
        // buffer already when the bad line ends the connection. It must be dropped there and not
        // written.
        send_all(fd,
                 "{\"deviceId\":\"" + id + "\",\"ts_ms\":1}\n" + bad + "\n{\"deviceId\":\"" + id + "\",\"ts_ms\":2}\n");
        ASSERT_TRUE(wait_until([&] {
            return station.out().find("[TCP] client disconnected", before.size()) != std::string::npos;
        })) << station.out();
        std::string tail = station.out().substr(before.size());
        auto error_at = tail.find("[TCP] error with 127.0.0.1:");
        ASSERT_NE(error_at, std::string::npos) << tail;
        EXPECT_LT(error_at, tail.find("[TCP] client disconnected"));
        auto rows = rows_of(live(id));
        ASSERT_EQ(rows.size(), 1u) << bad;
        EXPECT_EQ(rows[0].substr(19, 3), ",1,");
        char byte;
        // A result of 0 is an orderly end of the stream. A reset or another error would give -1
        // and fail the check.
        EXPECT_EQ(::recv(fd, &byte, 1, 0), 0) << "the station closed its side";
        close_fd(fd);
    }
}

TEST_F(TcpBoards, LastLineWithoutLineEndIsLostAtClose) {
    int fd = connect_tcp(station.ports().tcp);
    // Only the first reading has a line feed. The second is valid JSON but is never completed as a
    // line.
    send_all(fd, "{\"deviceId\":\"L\",\"ts_ms\":1}\n{\"deviceId\":\"L\",\"ts_ms\":2}");
    close_fd(fd);
    // The rows are counted after the disconnect line, when the station has finished with what this
    // connection sent.
    ASSERT_TRUE(station.wait_for_out("[TCP] client disconnected"));
    EXPECT_EQ(rows_of(live("L")).size(), 1u);
}

TEST_F(TcpBoards, OverlongLineEndsTheConnectionAndKeepsEarlierReadings) {
    int fd = connect_tcp(station.ports().tcp);
    send_all(fd, "{\"deviceId\":\"M\",\"ts_ms\":1}\n");
    // Sixteen chunks of 65536 bytes make exactly 1048576, the limit named in the error line, so
    // the seventeenth goes past it.
    std::string chunk(64 * 1024, 'x');
    try {
        for (int i = 0; i < 20; ++i) send_all(fd, chunk);  // 1.25 MiB without a line end
    } catch (const std::exception&) {
        // the station may close while we still send
    }
    EXPECT_TRUE(station.wait_for_out("error with 127.0.0.1:")) << station.out();
    EXPECT_NE(station.out().find(": line longer than 1048576 bytes\n"), std::string::npos);
    EXPECT_TRUE(station.wait_for_out("[TCP] client disconnected"));
    // The reading sent before the long line was complete, so it stays in the file after the
    // connection has been ended.
    EXPECT_EQ(rows_of(live("M")).size(), 1u);
    close_fd(fd);
}

TEST_F(TcpBoards, SilentClientStaysConnectedAndTwoConnectionsAreTwoClients) {
    int a = connect_tcp(station.ports().tcp);
    int b = connect_tcp(station.ports().tcp);
    ASSERT_TRUE(wait_until([&] {
        auto out = station.out();
        auto first = out.find("[TCP] client connected from");
        // The second search starts one character after the first hit, so it succeeds only when two
        // connection lines are present.
        return first != std::string::npos && out.find("[TCP] client connected from", first + 1) != std::string::npos;
    }));
    std::this_thread::sleep_for(2500ms);  // past two receive time-outs
    EXPECT_EQ(station.out().find("disconnected"), std::string::npos);
    // The first connection must still deliver after the silence. The reading carries no ts_ms, and
    // a write line is expected all the same.
    send_all(a, "{\"deviceId\":\"S\"}\n");
    EXPECT_TRUE(wait_writes(1));
    close_fd(a);
    close_fd(b);
}

TEST_F(TcpBoards, SixteenClientsAtOnceGiveEveryRowOnceAndWhole) {
    // 16 clients with 2000 readings each make 32000 rows. All use the id P, so all connections
    // write to the same live file at once.
    constexpr int clients = 16;
    constexpr int per_client = 2000;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    std::mutex error_lock;
    std::string first_error;
    for (int c = 0; c < clients; ++c) {
        // `c` is captured by value because the loop changes it while earlier threads are running.
        // The rest is shared by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, c] {
            // An exception that leaves a thread's function ends the whole test program, so it is
            // caught here and reported after the join.
            try {
                int fd = connect_tcp(station.ports().tcp);
                std::string batch;
                for (int i = 0; i < per_client; ++i) {
                    // Each client has its own range of ts_ms: client 0 sends 0 to 1999 and client
                    // 3 sends 6000 to 7999. A lost or doubled row can therefore be told from its
                    // number.
                    batch += "{\"deviceId\":\"P\",\"ts_ms\":" + std::to_string(c * per_client + i) +
                             ",\"r2_ohm\":12345.678,\"t_c\":21.5,\"rh_pct\":45.25,\"vbat\":3.912,\"soc\":87}\n";
                    // Lines are gathered into sends of about 8000 bytes, so that many readings
                    // arrive together and lines may be split between the station's reads.
                    if (batch.size() > 8000) {
                        send_all(fd, batch);
                        batch.clear();
                    }
                }
                // Sends what is left below the threshold, without which the last readings of a
                // client would be missing.
                send_all(fd, batch);
                close_fd(fd);
            } catch (const std::exception& e) {
                ++failures;
                std::lock_guard lock(error_lock);
                if (first_error.empty()) first_error = e.what();
            }
        });
    }
    // After the join no thread writes to `first_error` any more, so it can be read below without
    // the lock.
    for (auto& t : threads) t.join();
    ASSERT_EQ(failures.load(), 0) << first_error;
    ASSERT_TRUE(wait_until([&] { return rows_of(live("P")).size() >= clients * per_client; }, 60s));
    auto rows = rows_of(live("P"));
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(clients * per_client));
    std::set<long> seen;
    for (const auto& row : rows) {
        // Every row whole: 11 fields, ending in the id and the source tag.
        ASSERT_EQ(std::count(row.begin(), row.end(), ','), 10) << row;
        // The empty field after 45.25 belongs to a value that the readings do not carry. The
        // source tag is "ws" even though they came over TCP.
        ASSERT_TRUE(row.ends_with(",12345.678,21.5,45.25,,3.912,87,P,ws")) << row;
        // ts_ms starts at column 20, after the 19 characters of the first field and a comma, and
        // runs to the next comma. Its length varies from one to five digits.
        seen.insert(std::stol(row.substr(20, row.find(',', 20) - 20)));
    }
    // 32000 different whole numbers with 0 as the smallest and 31999 as the largest leave no room
    // for a gap or a duplicate.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(clients * per_client));
    EXPECT_EQ(*seen.begin(), 0);
    EXPECT_EQ(*seen.rbegin(), clients * per_client - 1);
}

TEST(Discovery, AnswersHelloWithTheTcpPort) {
    Station station;
    ASSERT_TRUE(station.wait_ready());
    const std::string ok = "OK_NH3:" + std::to_string(station.ports().tcp);
    struct Case {
        std::string request;
        bool answered;
    };
    // The match is made after invalid bytes and leading blanks are removed. It is case-sensitive
    // and needs the colon, while the text after the colon may be empty.
    const Case cases[] = {
        {"HELLO_NH3:", true},
        {"HELLO_NH3:ESP32_A\n", true},
        {"   HELLO_NH3:ESP32_A", true},
        {"\t\r\n\xc2\xa0\xe3\x80\x80HELLO_NH3:ESP32_A \r\n", true},  // Unicode blanks too
        {"\xff\xfeHELLO_NH3:x", true},                               // invalid bytes dropped first
        {"hello_nh3:ESP32_A", false},
        {"HELLO_NH3", false},
        {"PING", false},
    };
    for (const auto& c : cases) {
        // An expected silence always costs the full wait, so it gets 300 ms, while an expected
        // answer may take up to two seconds.
        auto reply = udp_exchange(station.ports().disc, c.request, c.answered ? 2000ms : 300ms);
        if (c.answered) {
            EXPECT_EQ(reply, ok) << c.request;
        } else {
            EXPECT_FALSE(reply.has_value()) << c.request;
        }
    }
    EXPECT_EQ(station.out().find("[UDP] error"), std::string::npos);
}

TEST(Discovery, BurstGetsOneReplyEach) {
    Station station;
    ASSERT_TRUE(station.wait_ready());
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    // Limits each recv to two seconds, so a lost reply ends the loop below with a low count and
    // does not block the test.
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(station.ports().disc));
    // All 20 requests are sent before the first reply is read, so requests can pile up at the
    // station and replies at this socket.
    for (int i = 0; i < 20; ++i) {
        std::string req = "HELLO_NH3:" + std::to_string(i);
        ::sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    int replies = 0;
    // Large enough for any reply: "OK_NH3:" and a port of at most five digits take 12 bytes.
    char buf[64];
    while (replies < 20 && ::recv(fd, buf, sizeof buf, 0) > 0) ++replies;
    close_fd(fd);
    EXPECT_EQ(replies, 20);
}

}  // namespace
