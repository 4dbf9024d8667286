// Boards over WebSocket, against the real program, with a real WebSocket client.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "intake/ws_server.hpp"
#include "tests/support/station.hpp"

using namespace nh3;
using namespace std::chrono_literals;

namespace {

using namespace nh3::testsupport;
using namespace std::string_literals;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

// A board's WebSocket connection. Every operation is bounded in time: the event loop is run
// one step at a time until the operation completes or its time is up.
class WsClient {
public:
    // Connects and completes the opening handshake; `header` is (name, value) of an extra header.
    error_code open(int port, std::optional<std::pair<std::string, std::string>> header = {}) {
        // The plain socket below the WebSocket layer is used for the connect, which is a blocking
        // call. Only the WebSocket operations go through wait().
        auto& socket = beast::get_lowest_layer(ws_).socket();
        error_code ec;
        socket.connect(tcp::endpoint(net::ip::address_v4::loopback(), static_cast<unsigned short>(port)), ec);
        if (ec) {
            socket.close();
            return ec;
        }
        if (header) {
            // The decorator edits the upgrade request, so it must be set before the handshake
            // starts. It keeps its own copy of the pair because the stream stores it beyond this
            // call.
            ws_.set_option(websocket::stream_base::decorator(
                [h = *header](websocket::request_type& req) { req.set(h.first, h.second); }));
        }
        label_ = "('127.0.0.1', " + std::to_string(socket.local_endpoint().port()) + ")";
        return wait([&](auto handler) { ws_.async_handshake("127.0.0.1", "/board", handler); });
    }
    // The label the station gives this connection.
    const std::string& label() const { return label_; }
    error_code send(std::string_view payload, bool text) {
        // The stream keeps this choice between messages, so it is set anew for each one. It
        // decides whether the frame is marked as text or binary.
        ws_.text(text);
        return wait([&](auto handler) { ws_.async_write(net::buffer(payload.data(), payload.size()), handler); });
    }
    // Reads until the station closes; the error that ended the read.
    error_code read(std::chrono::milliseconds limit = 10s) {
        // One async_read takes one message. When the station has none to send, the read ends with
        // its closing, and the error is websocket::error::closed after a proper closing handshake.
        beast::flat_buffer buffer;
        return wait([&](auto handler) { ws_.async_read(buffer, handler); }, limit);
    }
    error_code close() {
        // Sends a close frame and waits for the station's own, so success means that both sides
        // finished the handshake.
        return wait([&](auto handler) { ws_.async_close(websocket::close_code::normal, handler); });
    }
    // Drops the connection without a closing handshake.
    void vanish() { beast::get_lowest_layer(ws_).socket().close(); }
    websocket::close_reason reason() const { return ws_.reason(); }

private:
    // Turns an asynchronous operation into a blocking call. `start` is given the completion
    // handler and begins the operation, then the event loop is stepped until the handler has
    // stored its error. The handler takes any further arguments because a handshake passes only an
    // error, while reads and writes also pass a byte count.
    template <class Start>
    error_code wait(Start start, std::chrono::milliseconds limit = 10s) {
        // The handler writes to this local by reference, so the function must not return while the
        // handler can still run.
        std::optional<error_code> result;
        start([&result](error_code ec, auto&&...) { result = ec; });
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!result) {
            if (std::chrono::steady_clock::now() >= deadline) {
                // Closing the socket makes the pending operation complete with an error. The steps
                // after it let the handler run while `result` still exists, for at most 100 times
                // 20 ms, or two seconds.
                beast::get_lowest_layer(ws_).socket().close();
                for (int i = 0; i < 100 && !result; ++i) step();
                return net::error::timed_out;
            }
            step();
        }
        return *result;
    }
    void step() {
        // The context stops itself when it runs out of work, and until it is restarted run_one_for
        // would return at once without running later operations.
        if (ioc_.stopped()) ioc_.restart();
        // Returns after one handler or 20 ms, so that wait() gets to look at its deadline even
        // when nothing happens.
        ioc_.run_one_for(std::chrono::milliseconds(20));
    }

    std::string label_;
    // Declared before the stream because the stream is built on it. Members are destroyed in
    // reverse order, so the context also outlives the stream.
    net::io_context ioc_;
    websocket::stream<beast::tcp_stream> ws_{ioc_};
};

// Hits are counted without overlap. `part` must not be empty, since the search would then never
// move forward.
std::size_t count_of(const std::string& text, std::string_view part) {
    std::size_t n = 0;
    for (std::size_t p = 0; (p = text.find(part, p)) != std::string::npos; p += part.size()) ++n;
    return n;
}

// Data rows of a live file (header left out).
std::vector<std::string> rows_of(const std::string& text) {
    std::vector<std::string> rows;
    std::istringstream in(text);
    std::string line;
    // The first line is the header and is thrown away. An empty file gives an empty list.
    std::getline(in, line);
    while (std::getline(in, line)) rows.push_back(line);
    return rows;
}

// The id is put in as it is, without JSON escaping, so it must not contain quotes, backslashes or
// control characters.
std::string reading(const std::string& id, int ts) {
    return "{\"deviceId\":\"" + id + "\",\"ts_ms\":" + std::to_string(ts) + ",\"t_c\":21.5}";
}

class WsBoards : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(station.wait_ready()) << station.out() << station.err();
        // The WebSocket listener is waited for separately from the general readiness, since the
        // tests connect to it straight away.
        ASSERT_TRUE(station.wait_ws_ready()) << station.out();
    }
    // Opens a connection; the listener is open once its listening line is out.
    void open(WsClient& client, std::optional<std::pair<std::string, std::string>> header = {}) {
        error_code ec = client.open(station.ports().ws, header);
        // A fatal assertion in a helper returns only from the helper. The test is marked as
        // failed, but its body goes on after the call.
        ASSERT_FALSE(ec) << ec.message();
    }
    std::vector<std::string> rows(const std::string& id) { return rows_of(read_file(station.live_file(id))); }
    bool wait_writes(std::size_t count) {
        // Counts from the station's start, so a test that waits more than once must pass a running
        // total.
        return wait_until([&] { return count_of(station.out(), "[NET  WRITE]") >= count; });
    }
    Station station;
};

TEST_F(WsBoards, HeaderValueIsShownAndTheReadingNamesTheFile) {
    struct Case {
        std::optional<std::pair<std::string, std::string>> header;
        std::string shown;
    };
    const Case cases[] = {
        {std::nullopt, "ESP32_???"},
        {std::pair{"X-Device-Id"s, "BOARD_HDR"s}, "BOARD_HDR"},
        {std::pair{"x-DEVICE-id"s, "lower"s}, "lower"},
        {std::pair{"X-Device-Id"s, ""s}, ""},
    };
    // Serves both as the next ts_ms and as the number of writes so far: the first client sends
    // ts_ms 0 and then waits for a total of one write.
    std::size_t writes = 0;
    for (const auto& c : cases) {
        WsClient client;
        open(client, c.header);
        const std::string line = "[WS] connection from " + client.label() + ", hdr=" + c.shown + "\n";
        EXPECT_TRUE(station.wait_for_out(line)) << line << station.out();
        ASSERT_FALSE(client.send(reading("BOARD_REAL", static_cast<int>(writes)), true));
        ASSERT_TRUE(wait_writes(++writes)) << station.out();
        EXPECT_FALSE(client.close());
        EXPECT_TRUE(station.wait_for_out("[WS] disconnected " + client.label() + "\n"));
    }
    // All four readings end up in one file, since the deviceId inside the message names the file,
    // whatever the header said.
    EXPECT_EQ(rows("BOARD_REAL").size(), writes);
    EXPECT_FALSE(std::filesystem::exists(station.live_file("BOARD_HDR")));
    EXPECT_EQ(station.out().find("[WS] error"), std::string::npos) << "clean closes print no error line";
}

TEST_F(WsBoards, TextAndBinaryMessagesInEveryEncodingAreTakenIn) {
    // deviceId and a value with characters of 2, 3 and 4 UTF-8 bytes, in each encoding.
    auto u8 = [](const std::string& id) {
        // In C++20 a u8 literal consists of char8_t and does not convert to std::string, so its
        // bytes are copied over through a pair of pointers.
        auto t = u8"\",\"ts_ms\":5,\"t_c\":\"\u00e9\u20ac\U0001F600\"}";
        return "{\"deviceId\":\"" + id + std::string(t, t + std::char_traits<char8_t>::length(t));
    };
    // Builds the message as code units of the tail's type, then writes each unit out byte by byte
    // in the order asked for. With a width of 2 the brace 0x7B becomes 7B 00 in little-endian
    // order and 00 7B in big-endian order.
    auto units = [](const std::string& id, auto tail, std::size_t width, bool little) {
        using Unit = std::remove_cvref_t<decltype(tail[0])>;
        std::basic_string<Unit> text;
        // The head holds only ASCII characters, so each of them becomes one unit of the same value
        // in both widths.
        for (char c : "{\"deviceId\":\"" + id) text += static_cast<Unit>(c);
        text += tail;
        std::string out;
        for (Unit u : text) {
            for (std::size_t i = 0; i < width; ++i) {
                // Picks the bits that belong in byte i of the unit. For a width of 4 the shifts
                // run 0, 8, 16, 24 in little-endian order and 24, 16, 8, 0 in big-endian order.
                std::size_t shift = 8 * (little ? i : width - 1 - i);
                out += static_cast<char>((static_cast<std::uint32_t>(u) >> shift) & 0xFF);
            }
        }
        return out;
    };
    // U+1F600 lies above U+FFFF, so it takes two units here, a surrogate pair, but only one in the
    // 32-bit text below.
    const std::u16string tail16 = u"\",\"ts_ms\":5,\"t_c\":\"\u00e9\u20ac\U0001F600\"}";
    const std::u32string tail32 = U"\",\"ts_ms\":5,\"t_c\":\"\u00e9\u20ac\U0001F600\"}";
    struct Case {
        std::string id;
        bool text;
        std::string bytes;
    };
    // Each id names its encoding, so each message gets a file of its own. The 32-bit byte order
    // marks need the s suffix, because a plain literal would end at its first zero byte. The
    // UTF-32-LE mark also starts with the two bytes of the UTF-16-LE mark, so the two must be told
    // apart.
    const std::vector<Case> cases = {
        {"text", true, u8("text")},
        {"u8", false, u8("u8")},
        {"u8bom", false, "\xEF\xBB\xBF" + u8("u8bom")},
        {"u16le", false, units("u16le", tail16, 2, true)},
        {"u16lebom", false, "\xFF\xFE" + units("u16lebom", tail16, 2, true)},
        {"u16be", false, units("u16be", tail16, 2, false)},
        {"u16bebom", false, "\xFE\xFF" + units("u16bebom", tail16, 2, false)},
        {"u32le", false, units("u32le", tail32, 4, true)},
        {"u32lebom", false, "\xFF\xFE\x00\x00"s + units("u32lebom", tail32, 4, true)},
        {"u32be", false, units("u32be", tail32, 4, false)},
        {"u32bebom", false, "\x00\x00\xFE\xFF"s + units("u32bebom", tail32, 4, false)},
    };
    WsClient client;
    open(client);
    for (const auto& c : cases) ASSERT_FALSE(client.send(c.bytes, c.text)) << c.id;
    ASSERT_TRUE(wait_writes(cases.size())) << station.out();
    // What follows the 19 characters of the first field: ts_ms 5, two empty fields, the t_c text
    // in UTF-8, then four empty fields before the id. The row must be the same for each encoding.
    const std::string value = ",5,,,\u00e9\u20ac\U0001F600,,,,,";
    for (const auto& c : cases) {
        auto r = rows(c.id);
        ASSERT_EQ(r.size(), 1u) << c.id;
        EXPECT_EQ(r[0].substr(19), value + c.id + ",ws") << c.id;
    }
    EXPECT_EQ(station.out().find("bad JSON"), std::string::npos) << station.out();
    EXPECT_FALSE(client.close());
}

TEST_F(WsBoards, BadJsonIsShownAndTheConnectionGoesOn) {
    struct Case {
        bool text;
        std::string bytes;
        std::string shown;
    };
    const std::string long_text = "x" + [] {
        std::string s;
        for (int i = 0; i < 199; ++i) s += "\u00e9";
        return s;
    }();
    const std::string shown_long = [] {
        std::string s = "'x";
        for (int i = 0; i < 79; ++i) s += "\u00e9";
        return s + "'";
    }();
    // Text messages are shown as a quoted string without a prefix, binary ones with a leading b.
    // Both change to double quotes when the content holds a single quote.
    const Case cases[] = {
        {true, "not json", "'not json'"},
        {true, "{\"a\":1} {\"b\":2}", "'{\"a\":1} {\"b\":2}'"},
        {true, "it's", "\"it's\""},
        {true, "tab\there\x01", "'tab\\there\\x01'"},
        // A text message that begins with U+FEFF is bad JSON.
        {true, "\xEF\xBB\xBF{}", "'\\ufeff{}'"},
        {true, long_text, shown_long},
        // Binary: the bytes as they came, at most 80 of them.
        {false, "not json", "b'not json'"},
        {false, "n\x00o\x00"s, "b'n\\x00o\\x00'"},
        {false, "{" + std::string(199, 'y'), "b'{" + std::string(79, 'y') + "'"},
    };
    WsClient client;
    open(client);
    for (const auto& c : cases) ASSERT_FALSE(client.send(c.bytes, c.text)) << c.shown;
    // A good reading after all the bad ones: its write shows that the connection is still served
    // and that the messages before it have been handled.
    ASSERT_FALSE(client.send(reading("after_bad", 1), true));
    ASSERT_TRUE(wait_writes(1)) << station.out();
    const std::string out = station.out();
    const std::string prefix = "[WS] bad JSON from " + client.label() + ": ";
    for (const auto& c : cases)
        EXPECT_NE(out.find(prefix + c.shown + "\n"), std::string::npos) << c.shown << "\n" << out;
    EXPECT_EQ(rows("after_bad").size(), 1u);
    EXPECT_EQ(out.find("[WS] error"), std::string::npos) << out;
}

TEST_F(WsBoards, ErrorsEndTheConnectionAfterTheErrorAndDisconnectLines) {
    struct Case {
        std::string name;
        bool text;
        std::string bytes;
        std::string error;  // the error text after "{peer}: "
    };
    // The binary array is "[]" in UTF-16-LE, and the cut message has five bytes, so its last unit
    // lacks a byte. The text case leaves the error open because the wording is the WebSocket
    // library's. The large message is two bytes over the limit: one for each brace around the
    // spaces.
    const Case cases[] = {
        {"number", true, "42", "reading is not a JSON object"},
        {"array", true, "[1,2]", "reading is not a JSON object"},
        {"binary array in UTF-16", false, "[\x00]\x00"s, "reading is not a JSON object"},
        {"binary invalid UTF-8", false, "{\"deviceId\":\"\xff\"}", "binary message is not valid UTF-8"},
        {"binary cut UTF-16", false, "{\x00}\x00\x00"s, "binary message is not valid UTF-16-LE"},
        // The WebSocket layer itself refuses a text message that is not UTF-8.
        {"text invalid UTF-8", true, "{\"deviceId\":\"\xff\"}", ""},
        {"larger than 1 MiB", false, "{" + std::string(intake::WS_MAX_MESSAGE, ' ') + "}",
         "message larger than 1048576 bytes"},
    };
    for (const auto& c : cases) {
        // The distance from the start of the array is the index of the case, which gives the ids
        // end_0, end_1 and so on, and so a live file for each case.
        const std::string id = "end_" + std::to_string(&c - cases);
        // Output from earlier cases is cut off at this point, so the checks below see only what
        // this connection caused.
        const std::size_t before = station.out().size();
        WsClient client;
        open(client);
        ASSERT_FALSE(client.send(reading(id, 1), true)) << c.name;
        // Not asserted, because the station may refuse the message and close before the whole of
        // it has been written.
        error_code sent = client.send(c.bytes, c.text);
        // The message after the bad one may meet a connection the station has already ended.
        if (!sent) client.send(reading(id, 2), true);
        // This error means that the station sent a close frame. A connection that was simply
        // dropped would give a different one.
        EXPECT_EQ(client.read(), websocket::error::closed) << c.name << ": the station closes the connection";

        const std::string error_line = "[WS] error " + client.label() + ": " + c.error;
        const std::string gone_line = "[WS] disconnected " + client.label() + "\n";
        // The disconnect line comes last, so once it is out the error line can be searched for
        // without another wait.
        ASSERT_TRUE(station.wait_for_out(gone_line)) << c.name << "\n" << station.out();
        const std::string tail = station.out().substr(before);
        const auto error_at = tail.find(error_line);
        ASSERT_NE(error_at, std::string::npos) << c.name << "\n" << tail;
        EXPECT_LT(error_at, tail.find(gone_line)) << c.name;
        // Two good readings may have been sent, one on each side of the bad message. Only the
        // first may be written.
        EXPECT_EQ(count_of(tail, "[NET  WRITE] live_" + id), 1u) << c.name << "\n" << tail;
        EXPECT_EQ(rows(id).size(), 1u) << c.name << ": the reading before the error stays, none after it";
    }
}

TEST_F(WsBoards, MessageOfExactlyTheLimitIsTakenIn) {
    std::string message = reading("limit", 1);
    // JSON allows blanks after the opening brace, so the message is padded there without changing
    // its meaning. The reading has 41 bytes, so a limit of 1048576 takes 1048535 spaces.
    message.insert(1, intake::WS_MAX_MESSAGE - message.size(), ' ');
    ASSERT_EQ(message.size(), intake::WS_MAX_MESSAGE);
    WsClient client;
    open(client);
    ASSERT_FALSE(client.send(message, false));
    ASSERT_TRUE(wait_writes(1)) << station.out();
    EXPECT_EQ(rows("limit").size(), 1u);
    EXPECT_FALSE(client.close());
}

TEST_F(WsBoards, PeerThatVanishesGetsTheErrorLineFirst) {
    WsClient clean, gone;
    open(clean);
    open(gone);
    // Both connections come from the same address, so the port in the label is what tells their
    // lines apart.
    const std::string clean_label = clean.label(), gone_label = gone.label();
    // Makes sure the station has registered the connection before it is dropped.
    ASSERT_TRUE(station.wait_for_out("[WS] connection from " + gone_label));
    gone.vanish();
    // The second client closes properly as a comparison: it must get a disconnect line but no
    // error line.
    EXPECT_FALSE(clean.close());
    ASSERT_TRUE(station.wait_for_out("[WS] disconnected " + gone_label + "\n")) << station.out();
    ASSERT_TRUE(station.wait_for_out("[WS] disconnected " + clean_label + "\n")) << station.out();
    const std::string out = station.out();
    const auto error_at = out.find("[WS] error " + gone_label + ": ");
    ASSERT_NE(error_at, std::string::npos) << out;
    // Both lines are present by now, so the positions show their order: the error first, then the
    // disconnect.
    EXPECT_LT(error_at, out.find("[WS] disconnected " + gone_label));
    EXPECT_EQ(out.find("[WS] error " + clean_label), std::string::npos) << out;
}

TEST(WsPortTaken, ErrorReportWithoutListeningLineAndTheOtherListenersWork) {
    // Another program holds the WebSocket port.
    int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(blocker, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Ports ports = Ports::pick();
    addr.sin_port = htons(static_cast<uint16_t>(ports.ws));
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);

    Station station(ports);
    // Readiness must not depend on the WebSocket listener, which cannot start in this test.
    ASSERT_TRUE(station.wait_ready()) << station.out() << station.err();
    const std::string where = "0.0.0.0:" + std::to_string(ports.ws);
    EXPECT_TRUE(station.wait_for_err("[WS] listener stopped: cannot bind " + where + ": ")) << station.err();
    // The listener is gone by then: a listening line would have come before the error.
    EXPECT_EQ(station.out().find("[WS] listening"), std::string::npos) << station.out();

    int fd = connect_tcp(ports.tcp);
    send_all(fd, reading("via_tcp", 1) + "\n");
    // Polls the live file itself, which may not exist until the reading has been taken in.
    EXPECT_TRUE(wait_until([&] { return rows_of(read_file(station.live_file("via_tcp"))).size() == 1; }))
        << station.out();
    close_fd(fd);
    EXPECT_EQ(udp_exchange(ports.disc, "HELLO_NH3:board"), "OK_NH3:" + std::to_string(ports.tcp));
    EXPECT_FALSE(station.wait_exit(200ms).has_value()) << "the station goes on";
    ::close(blocker);
}

// The broker line of the running station, as the page's handler answers it.
std::string broker_line(int dash_port) {
    // Makes one request on an event loop of its own. Connect, write and read are chained, each
    // started by the handler of the one before, and the handlers use these locals by reference.
    // That holds because run() returns only when no handler is left.
    net::io_context ioc;
    beast::tcp_stream stream(ioc);
    // Set once before the connect, so the five seconds cover the whole exchange and not each step.
    stream.expires_after(5s);
    http::request<http::string_body> req{http::verb::post, "/_handler/refresh_broker_card", 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(dash_port));
    req.set(http::field::content_type, "application/json");
    req.body() = R"({"inputs":{}})";
    // Derives the Content-Length header from the body, so it must come after the body has been
    // set.
    req.prepare_payload();
    http::response<http::string_body> res;
    beast::flat_buffer buffer;
    error_code failure;
    stream.async_connect(tcp::endpoint(net::ip::address_v4::loopback(), static_cast<unsigned short>(dash_port)),
                         [&](error_code connected) {
                             // Stores the error and starts no further step, which leaves the loop
                             // without work and lets run() return.
                             if (connected) return void(failure = connected);
                             http::async_write(stream, req, [&](error_code written, std::size_t) {
                                 if (written) return void(failure = written);
                                 http::async_read(stream, buffer, res,
                                                  [&](error_code received, std::size_t) { failure = received; });
                             });
                         });
    ioc.run();  // bounded by the stream's time limit
    // The text does not begin with "Broker: ", so a caller that polls for a count takes a failed
    // request as not there yet and tries again.
    if (failure) return "failed: " + failure.message();
    auto at = res.body().find("Broker: ");
    // The line sits inside a JSON string, so it ends at the next quote. If the marker is missing,
    // the whole body is returned, so that a failed test shows what came back.
    return at == std::string::npos ? res.body() : res.body().substr(at, res.body().find('"', at) - at);
}

TEST_F(WsBoards, TwoConnectionsFromOneBoardAreTwoClients) {
    const int dash = station.ports().dash;
    auto ws_count_is = [&](const std::string& count) {
        // rfind with position 0 can match only at the very start, so this tests for a prefix. The
        // word after the number keeps a count of 1 from matching 10.
        return wait_until([&] { return broker_line(dash).rfind("Broker: WS=" + count + " clients, TCP=0", 0) == 0; });
    };
    EXPECT_TRUE(ws_count_is("0")) << broker_line(dash);
    // Both connections carry the same header, so a count kept by board name would show 1 where 2
    // is expected.
    const auto header = std::pair{"X-Device-Id"s, "SAME_BOARD"s};
    WsClient a, b;
    open(a, header);
    open(b, header);
    EXPECT_TRUE(ws_count_is("2")) << broker_line(dash);
    EXPECT_FALSE(a.close());
    EXPECT_TRUE(ws_count_is("1")) << broker_line(dash);
    // The first client left with a closing handshake and this one just drops the connection. Both
    // ways must lower the count.
    b.vanish();
    EXPECT_TRUE(ws_count_is("0")) << broker_line(dash);
}

}  // namespace
