// The dashboard's door: what it serves (the page and its embedded files, compressed, cached) and
// what it refuses (foreign hosts and origins, wrong content types, oversized or malformed calls,
// unknown handlers, values of the wrong kind, paths outside the embedded files).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/access_token.hpp"
#include "core/settings.hpp"
#include "dashboard/assets.hpp"
#include "dashboard/handlers.hpp"
#include "dashboard/http_door.hpp"
#include "dashboard/page.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/station.hpp"

using namespace nh3;

using nlohmann::json;
using namespace nh3::testsupport;

// ---- rules, in-process -------------------------------------------------------------------------

TEST(DashboardDoor, HostNamesThatMayReachThePage) {
    char name[256] = {};
    // One byte less than the array is offered, so the last zero of the zero-filled array survives
    // and the name stays terminated even if the system cuts a long one.
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    std::string upper(name);
    // toupper is defined for unsigned char values and EOF, so a plain negative char must be cast
    // first. The upper-case copy checks that the machine's own name matches whatever its case.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Accepted hosts are IP literals, localhost and the machine's own name, each with or without a
    // port. The refused ones include names that merely begin with an accepted one, an unclosed
    // bracket, text after the bracket, and a colon followed by no digits or by a non-digit.
    struct Case {
        std::string host;
        bool allowed;
    } cases[] = {
        {"127.0.0.1:8065", true},
        {"192.168.1.20", true},
        {"[::1]:8065", true},
        {"[fe80::1]", true},
        {"localhost:8065", true},
        {"LOCALHOST", true},
        {std::string(name), true},
        {upper + ":8065", true},
        {"", false},
        {"evil.example:8065", false},
        {"localhost.evil.example", false},
        {"127.0.0.1.nip.io", false},
        {"[::1", false},
        {"localhost:", false},
        {"localhost:80x", false},
        {"[zz::1]:80", false},
        {"[::1]x", false},
    };
    // The quotes in the message keep the empty host visible when its case fails.
    for (const auto& c : cases) EXPECT_EQ(dashboard::host_allowed(c.host), c.allowed) << "'" << c.host << "'";
}

// The coding name must match as a whole and in any case: "x-gzip2" contains gzip yet does not
// count. A weight of zero refuses it however many decimals it is written with, while a bare "*"
// accepts it.
TEST(DashboardDoor, AcceptEncodingReading) {
    struct Case {
        const char* header;
        bool gzip;
    } cases[] = {
        {"gzip, deflate, br", true},
        {"br;q=1.0, GZIP;q=0.5", true},
        {"*", true},
        {"", false},
        {"deflate, br", false},
        {"gzip;q=0", false},
        {"gzip;q=0.000", false},
        {"x-gzip2", false},
    };
    for (const auto& c : cases) EXPECT_EQ(dashboard::accepts_gzip(c.header), c.gzip) << c.header;
}

// Runs route() in-process and steers it through the shared start settings: the token is set before
// the first request and cleared before the last three. The order matters, since every expectation
// in between depends on the token being set, and the test leaves it empty for whatever runs next
// in this process.
TEST(DashboardDoor, OtherHostsThanThisMachineNeedTheAccessToken) {
    // The wrong tokens below are also 64 characters long, so they are refused for their content
    // and not for their length.
    const std::string token(64, 'a');
    core::settings_at_start().ACCESS_TOKEN = token;
    // Builds a request as it would look after parsing. The host is fixed to an IP literal that
    // passes the host check, so the peer, target and cookie decide the status.
    auto ask = [](std::string peer, std::string target, std::string cookie = "", std::string method = "GET") {
        dashboard::HttpRequest req;
        req.method = std::move(method);
        req.target = std::move(target);
        req.host = "192.168.1.20:8065";
        req.peer = std::move(peer);
        req.cookie = std::move(cookie);
        return dashboard::route(req);
    };
    // Loopback peers get in without a token in all four spellings, and an empty peer counts as a
    // network host. The right token in the link gives a redirect, in the cookie the page itself.
    // The cookie is found behind another one ("a=1; ..."), but its name must match whole:
    // "x_nh3_access" ends with the right name and is still refused.
    struct Case {
        const char* what;
        std::string peer, target, cookie;
        int status;
    } cases[] = {
        {"loopback", "127.0.0.1", "/", "", 200},
        {"loopback elsewhere in 127/8", "127.8.9.10", "/", "", 200},
        {"loopback v6", "::1", "/", "", 200},
        {"v4 mapped loopback", "::ffff:127.0.0.1", "/", "", 200},
        {"network host", "192.168.1.30", "/", "", 401},
        {"network host, embedded file", "192.168.1.30", "/assets/station.js", "", 401},
        {"network host, v6", "fe80::2", "/", "", 401},
        {"unknown peer", "", "/", "", 401},
        {"wrong token", "192.168.1.30", "/?token=" + std::string(64, 'b'), "", 401},
        {"empty token", "192.168.1.30", "/?token=", "", 401},
        {"token in the link", "192.168.1.30", "/?token=" + token, "", 303},
        {"token in the cookie", "192.168.1.30", "/", "a=1; nh3_access=" + token, 200},
        {"wrong cookie", "192.168.1.30", "/", "nh3_access=" + std::string(64, 'b'), 401},
        {"other cookie name", "192.168.1.30", "/", "x_nh3_access=" + token, 401},
    };
    for (const auto& c : cases) EXPECT_EQ(ask(c.peer, c.target, c.cookie).status, c.status) << c.what;

    // The redirect goes to the bare page, so the token leaves the address bar and the cookie set
    // by the same answer carries it from then on.
    dashboard::HttpResponse in = ask("10.0.0.5", "/?token=" + token);
    // Looking a missing header up in this map gives empty text, so its absence shows as a failed
    // comparison.
    std::map<std::string, std::string> headers(in.headers.begin(), in.headers.end());
    EXPECT_EQ(headers["Location"], "/");
    // Max-Age is in seconds: 34560000 / 86400 = 400 days. HttpOnly keeps page scripts from reading
    // the cookie, and SameSite=Lax keeps it out of cross-site posts.
    const std::string cookie = "nh3_access=" + token + "; Path=/; Max-Age=34560000; HttpOnly; SameSite=Lax";
    EXPECT_EQ(headers["Set-Cookie"], cookie);
    // Each visit of the page with the cookie renews it; this machine gets none.
    struct Renewal {
        const char* what;
        std::string peer, target, cookie;
        bool renewed;
    } renewals[] = {
        {"page with the cookie", "10.0.0.5", "/", "nh3_access=" + token, true},
        {"file with the cookie", "10.0.0.5", "/assets/station.js", "nh3_access=" + token, false},
        {"this machine", "127.0.0.1", "/", "", false},
        {"this machine with the cookie", "127.0.0.1", "/", "nh3_access=" + token, false},
    };
    // The status is checked as well, so a row that expects no cookie cannot pass merely because
    // the request was refused.
    for (const Renewal& r : renewals) {
        dashboard::HttpResponse res = ask(r.peer, r.target, r.cookie);
        EXPECT_EQ(res.status, 200) << r.what;
        std::map<std::string, std::string> h(res.headers.begin(), res.headers.end());
        // An absent header is read as empty text, so one comparison covers both the exact renewed
        // cookie and no cookie.
        EXPECT_EQ(h.count("Set-Cookie") ? h["Set-Cookie"] : "", r.renewed ? cookie : "") << r.what;
    }
    // The refusal is itself a page, in French, and it mentions .access_token.
    dashboard::HttpResponse refused = ask("10.0.0.5", "/");
    EXPECT_NE(refused.payload().find("lang=\"fr\""), std::string::npos);
    EXPECT_NE(refused.payload().find(".access_token"), std::string::npos);
    // A handler call from the network with the cookie goes through to the handler.
    dashboard::HttpRequest call;
    // Filled in by hand because ask() sets neither a content type nor a body, and a handler call
    // needs both.
    call.method = "POST";
    call.target = "/_handler/on_reset";
    call.host = "192.168.1.20:8065";
    call.peer = "192.168.1.30";
    call.content_type = "application/json";
    call.body = R"({"inputs":{}})";
    // The same request is sent twice with the cookie as the one difference, so the change of
    // status can come from nothing else.
    EXPECT_EQ(dashboard::route(call).status, 401);
    call.cookie = "nh3_access=" + token;
    // Checks just that the access check is passed; what the handler then answers is not this
    // test's concern.
    EXPECT_NE(dashboard::route(call).status, 401);

    // Without a token (it could not be made), only this machine gets in.
    core::settings_at_start().ACCESS_TOKEN.clear();
    // An empty token in the link or cookie equals the empty setting as text, so a bare comparison
    // would let it in. An unset token must therefore refuse network hosts before anything is
    // compared.
    EXPECT_EQ(ask("192.168.1.30", "/?token=").status, 401);
    EXPECT_EQ(ask("192.168.1.30", "/", "nh3_access=").status, 401);
    EXPECT_EQ(ask("127.0.0.1", "/").status, 200);
}

// The limit is inclusive: "[[[]]]" has three levels and passes at 3, one more pair does not. The
// scan works on raw text and need not see valid JSON, so it can run ahead of the parser.
TEST(DashboardDoor, NestingIsMeasuredOutsideTextsOnly) {
    struct Case {
        const char* json;
        int limit;
        bool deeper;
    } cases[] = {
        {"{}", 1, false},
        {"{\"a\":[]}", 1, true},
        {"[[[]]]", 3, false},
        {"[[[[]]]]", 3, true},
        {"[\"[[[[[[\"]", 1, false},      // brackets inside a text do not count
        {"[\"\\\"[[[[\"]", 1, false},    // nor after an escaped quote
        {"[\"\\\\\",[[[]]]]", 2, true},  // an escaped backslash ends before the quote
        {"]]]]][[", 2, false},           // stray closers never go below zero
        {"[{[{", 3, true},               // unclosed still counts
    };
    for (const auto& c : cases) EXPECT_EQ(dashboard::nests_deeper_than(c.json, c.limit), c.deeper) << c.json;
}

// An HTML parser ends a script element at its closing tag even inside a JSON string, so these
// characters must not appear literally in the text.
TEST(DashboardDoor, StartValuesCannotCloseTheirScriptElement) {
    json value = {{"id", "</script><img src=x onerror=alert(1)>&amp;"}};
    std::string text = dashboard::json_for_script(value);
    EXPECT_EQ(text.find('<'), std::string::npos);
    EXPECT_EQ(text.find('>'), std::string::npos);
    EXPECT_EQ(text.find('&'), std::string::npos);
    // The characters are escaped and not dropped: parsing the text gives the original value back.
    EXPECT_EQ(json::parse(text), value);
}

TEST(DashboardDoor, EveryEmbeddedFileInflatesToItsSize) {
    // Without this check an empty table would let the loop below pass without testing anything.
    ASSERT_GT(dashboard::EMBEDDED_ASSET_COUNT, 0u);
    for (std::size_t i = 0; i < dashboard::EMBEDDED_ASSET_COUNT; ++i) {
        const auto& asset = dashboard::EMBEDDED_ASSETS[i];
        // raw_size has to be exact because it is also the Content-Length expected for an
        // uncompressed file in the HEAD check further down.
        EXPECT_EQ(dashboard::raw_bytes(asset).size(), asset.raw_size) << asset.name;
    }
    std::string text(100000, 'x');
    // A run of one letter shrinks to a tiny fraction, so inflating it must produce output many
    // times larger than its input.
    EXPECT_EQ(dashboard::gunzip_bytes(dashboard::gzip_bytes(text, 1)), text);
    // Bad input is reported by an exception, not by an empty or partial result.
    EXPECT_THROW(dashboard::gunzip_bytes("not gzip at all"), std::runtime_error);
}

// ---- over HTTP against the program -------------------------------------------------------------

namespace {

// The tests share one running station, so each must leave it able to serve the next, whatever it
// sends. The static pointer is set before the first test and reset after the last, which ends the
// station's life with the suite.
class DashboardDoorHttp : public ::testing::Test {
protected:
    // One station for the suite, with a board whose id is markup: the start-up page carries it
    // as data only.
    static void SetUpTestSuite() {
        // The callback receives the station's folder and puts the board's file there, so the board
        // is known when the start-up page is built.
        shared_ = std::make_unique<Station>(Ports::pick(), std::map<std::string, std::string>{}, true,
                                            [](const std::filesystem::path& folder) {
                                                std::filesystem::create_directories(folder / "data");
                                                // The board id is the part of the file name between
                                                // "live_" and ".csv". The file has a header and no
                                                // rows. It needs a file system that allows < and >
                                                // in names.
                                                write_file(folder / "data" / "live_<img src=x onerror=alert(1)>.csv",
                                                           "t_pc,ts_ms,freq_hz,r2_ohm,t_c,rh_pct,p_hpa,vbat,soc,"
                                                           "deviceId,src\n");
                                            });
    }
    static void TearDownTestSuite() { shared_.reset(); }
    // A failed assertion here skips the test body, so a station that did not come up is reported
    // with its error output and not as a series of failed requests.
    void SetUp() override { ASSERT_TRUE(shared_->wait_ready()) << shared_->err(); }
    int port() const { return shared_->ports().dash; }

    // The name is appended as it is, which lets a test send "../on_reset". A header list passed in
    // replaces the default one, so an empty list leaves out the content type.
    HttpReply post(std::string_view name, std::string_view body,
                   const HeaderList& headers = {{"Content-Type", "application/json"}}) {
        return http_request(port(), "POST", "/_handler/" + std::string(name), body, headers);
    }

    static inline std::unique_ptr<Station> shared_;
};

}  // namespace

TEST_F(DashboardDoorHttp, ThePageComesCompressedWithItsPolicyAndStartValues) {
    // The page is fetched compressed and then plain, and both must hold the same text; the checks
    // after that read the inflated copy.
    HttpReply gz = http_request(port(), "GET", "/", {}, {{"Accept-Encoding", "gzip, deflate"}});
    ASSERT_EQ(gz.status, 200);
    EXPECT_EQ(gz.header("Content-Encoding"), "gzip");
    EXPECT_EQ(gz.header("Content-Type"), "text/html; charset=utf-8");
    std::string csp = gz.header("Content-Security-Policy");
    EXPECT_NE(csp.find("default-src 'none'"), std::string::npos);
    EXPECT_NE(csp.find("script-src 'self'"), std::string::npos);
    // Inline scripts stay forbidden, so the start values have to travel in the page as data that
    // the embedded script reads.
    EXPECT_EQ(csp.find("script-src 'self' 'unsafe-inline'"), std::string::npos);
    std::string html = dashboard::gunzip_bytes(gz.body);

    HttpReply plain = http_request(port(), "GET", "/");
    ASSERT_EQ(plain.status, 200);
    EXPECT_EQ(plain.header("Content-Encoding"), "");
    // Equality across two requests also means that nothing in the page may vary from one request
    // to the next, such as a time or a random value.
    EXPECT_EQ(plain.body, html);

    EXPECT_NE(html.find("<title>Vadrel NH\u2083 \u2014 Dashboard</title>"), std::string::npos);
    // The board id must be present in escaped form, which proves that it reached the page; the
    // next check then shows that it appears nowhere as markup.
    EXPECT_NE(html.find("\\u003cimg src=x onerror=alert(1)\\u003e"), std::string::npos);
    EXPECT_EQ(html.find("<img"), std::string::npos);
    EXPECT_NE(html.find(shared_->data_dir().string()), std::string::npos);
}

TEST_F(DashboardDoorHttp, EmbeddedFilesAreServedByNameOnly) {
    // This address comes from asset_url, and its answer is marked immutable, which lets a browser
    // reuse it without asking again. The files after it are asked for by their bare names.
    HttpReply js = http_request(port(), "GET", dashboard::asset_url("station.js"), {}, {{"Accept-Encoding", "gzip"}});
    ASSERT_EQ(js.status, 200);
    EXPECT_EQ(js.header("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(js.header("Content-Encoding"), "gzip");
    EXPECT_NE(js.header("Cache-Control").find("immutable"), std::string::npos);

    HttpReply chart_lib = http_request(port(), "GET", "/assets/plotly.js");
    ASSERT_EQ(chart_lib.status, 200);
    // No Accept-Encoding was sent, so the body arrives inflated and its length must be raw_size.
    // The pointer from find_asset is used unchecked, so the name must be that of an embedded file.
    EXPECT_EQ(chart_lib.body.size(), dashboard::find_asset("plotly.js")->raw_size);

    // HEAD announces the length a GET would deliver but sends no body; without Accept-Encoding
    // that is the uncompressed size.
    HttpReply head = http_request(port(), "HEAD", "/assets/nouislider.css");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.header("Content-Length"), std::to_string(dashboard::find_asset("nouislider.css")->raw_size));

    HttpReply theme = http_request(port(), "GET", "/assets/theme.css");
    ASSERT_EQ(theme.status, 200);
    EXPECT_NE(theme.body.find("--bg:#0a0f1a"), std::string::npos);

    // Names must match exactly: parent steps, plain or percent-encoded, a doubled slash and a
    // trailing slash all give 404. The page is served at "/", not as page.html or index.html.
    for (const char* path :
         {"/assets/../CMakeLists.txt", "/assets/%2e%2e/CMakeLists.txt", "/../../etc/passwd", "/assets/",
          "/assets/page.html", "/assets/station.js/", "/assets//station.js", "/data/", "/index.html", "/etc/passwd"}) {
        EXPECT_EQ(http_request(port(), "GET", path).status, 404) << path;
    }
    // The JSON content type is valid here, so the method alone causes the 405.
    EXPECT_EQ(http_request(port(), "POST", "/", "x", {{"Content-Type", "application/json"}}).status, 405);
    EXPECT_EQ(http_request(port(), "GET", "/_handler/on_reset").status, 405);
}

TEST_F(DashboardDoorHttp, KeepAliveCarriesSeveralRequests) {
    // All requests use one connection, so leftover body bytes or a wrong length in one exchange
    // would garble the next reply.
    HttpConnection conn(port());
    for (int i = 0; i < 3; ++i) {
        HttpReply r =
            conn.request("POST", "/_handler/on_reset", R"({"inputs":{}})", {{"Content-Type", "application/json"}});
        ASSERT_EQ(r.status, 200) << i;
        // With no inputs this output is null, so the test is for the key's presence, not for a
        // value.
        EXPECT_TRUE(r.json()["outputs"].contains("clear_after_ts.data"));
    }
    EXPECT_EQ(conn.request("GET", "/favicon.ico").status, 204);
}

TEST_F(DashboardDoorHttp, HandlerCallsFromElsewhereAreRefused) {
    const std::string host = "127.0.0.1:" + std::to_string(port());
    const std::string body = R"({"inputs":{}})";
    // A wrong or missing content type gives 415, a foreign host or origin 403. The origin is
    // compared with the Host header, not with the real port: "localhost" in both passes without a
    // port, while an origin that differs from the host in its port alone is refused. A missing
    // origin is accepted, the opaque "null" is not.
    struct Case {
        const char* what;
        HeaderList headers;
        int status;
    } cases[] = {
        {"own page", {{"Content-Type", "application/json"}, {"Origin", "http://" + host}}, 200},
        {"no origin (not a browser)", {{"Content-Type", "application/json"}}, 200},
        {"json with charset", {{"Content-Type", "Application/JSON; charset=utf-8"}}, 200},
        {"by machine name",
         {{"Content-Type", "application/json"}, {"Host", "localhost"}, {"Origin", "http://localhost"}},
         200},
        {"form post", {{"Content-Type", "application/x-www-form-urlencoded"}}, 415},
        {"plain text", {{"Content-Type", "text/plain"}}, 415},
        {"no content type", {}, 415},
        {"other site", {{"Content-Type", "application/json"}, {"Origin", "http://evil.example"}}, 403},
        {"other port", {{"Content-Type", "application/json"}, {"Origin", "http://127.0.0.1:1"}}, 403},
        {"opaque origin", {{"Content-Type", "application/json"}, {"Origin", "null"}}, 403},
        {"rebound name",
         {{"Content-Type", "application/json"}, {"Host", "evil.example:" + std::to_string(port())}},
         403},
        {"no host", {{"Content-Type", "application/json"}, {"Host", ""}}, 403},
    };
    for (const auto& c : cases) EXPECT_EQ(post("on_reset", body, c.headers).status, c.status) << c.what;
    // The host check covers the page as well as handler calls.
    EXPECT_EQ(http_request(port(), "GET", "/", {}, {{"Host", "evil.example"}}).status, 403);
}

TEST_F(DashboardDoorHttp, MalformedCallsGet4xxAndTheStationGoesOn) {
    // Values of the wrong kind are refused with 400 before they can act as a selection or a tab.
    // Null counts as absent, and keys the handler does not use are ignored whatever they hold.
    struct Case {
        const char* what;
        const char* handler;
        std::string body;
        int status;
    } cases[] = {
        {"unknown handler", "no_such_handler", R"({"inputs":{}})", 404},
        {"handler name with a path", "../on_reset", R"({"inputs":{}})", 404},
        {"not JSON", "on_reset", "{inputs:", 400},
        {"empty body", "on_reset", "", 400},
        {"not an object", "on_reset", "[]", 400},
        {"no inputs", "on_reset", "{}", 400},
        {"inputs not an object", "on_reset", R"({"inputs":[1]})", 400},
        {"selection a text", "refresh_devices_cb", R"({"inputs":{"devs.value":"A"}})", 400},
        {"selection of numbers", "refresh_devices_cb", R"({"inputs":{"devs.value":[1,2]}})", 400},
        {"tab a number", "build_tabs", R"({"inputs":{"devs.value":[],"tabs.value":5}})", 400},
        {"selection an object", "on_clear", R"({"inputs":{"devs.value":{"A":1}}})", 400},
        {"null values are absent ones", "build_tabs", R"({"inputs":{"devs.value":null,"tabs.value":null}})", 200},
        {"unknown keys ignored", "on_reset", R"({"inputs":{"what.ever":[1]}})", 200},
    };
    for (const auto& c : cases) {
        HttpReply r = post(c.handler, c.body);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
        // Refusals are JSON too, with an "error" entry, so the caller can read every answer the
        // same way.
        if (c.status >= 400) {
            EXPECT_TRUE(r.json().contains("error")) << c.what << ": " << r.body;
        }
    }

    // Nesting is bounded before any handler sees the body: 64 levels in all pass, 65 do not,
    // and the recording progress nested 100,000 deep (which once overflowed a request thread's
    // stack) is refused like any other.
    auto nested = [](std::size_t levels) {  // {"inputs":{"x": ... }} holds `levels` levels in all
        // Two of the levels are the outer object and "inputs", so 64 levels need 62 brackets.
        // levels must be above 2: at 2 the key has no value, and below 2 the unsigned subtraction
        // wraps to a huge count.
        return R"({"inputs":{"x":)" + std::string(levels - 2, '[') + std::string(levels - 2, ']') + "}}";
    };
    // "x" is a key the handler ignores, so the depth alone separates the 200 from the 400.
    EXPECT_EQ(post("on_reset", nested(dashboard::MAX_BODY_NESTING)).status, 200);
    EXPECT_EQ(post("on_reset", nested(dashboard::MAX_BODY_NESTING + 1)).status, 400);
    std::string deep_progress;
    for (int i = 0; i < 100000; ++i) deep_progress += R"({"a":)";
    // Every object is closed, which makes the text valid JSON: it can be refused for its depth but
    // not for its syntax.
    deep_progress += "1" + std::string(100000, '}');
    HttpReply refused =
        post("write_records",
             R"({"inputs":{"rec_on.data":true,"devs.value":["A"],"rec_last_ts.data":)" + deep_progress + "}}");
    EXPECT_EQ(refused.status, 400);
    // Other faults give 400 as well, so the message is checked to show that depth was the reason.
    EXPECT_NE(refused.json().value("error", "").find("nests deeper"), std::string::npos) << refused.body;
    EXPECT_EQ(post("on_reset", R"({"inputs":{"x":)" + std::string(200000, '[') + "}}").status, 400);

    // Still serving, and still right.
    json out = post("build_tabs", R"({"inputs":{"devs.value":["A"],"tabs.value":"A"}})").json()["outputs"];
    EXPECT_EQ(out["tabs.value"], "A");
}

TEST_F(DashboardDoorHttp, BodiesBeyondOneMebibyteAreRefusedUnread) {
    const std::size_t limit = dashboard::MAX_HANDLER_BODY;
    // Exactly the limit is still taken.
    std::string prefix = R"({"inputs":{"pad":")", suffix = "\"}}";
    // Prefix and suffix take 18 + 3 = 21 bytes, so with a limit of 1048576 the padding is 1048555
    // letters. Both parts must fit within the limit, or the unsigned subtraction would wrap.
    std::string at_limit = prefix + std::string(limit - prefix.size() - suffix.size(), 'a') + suffix;
    ASSERT_EQ(at_limit.size(), limit);
    EXPECT_EQ(post("on_reset", at_limit).status, 200);

    // One byte more is refused as soon as its length is announced.
    HttpConnection conn(port());
    // Only the headers are sent. A server that waited for the body before answering would leave
    // this call without a reply.
    HttpReply big = conn.raw(
        "POST /_handler/on_reset HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(limit + 1) + "\r\n\r\n");
    EXPECT_EQ(big.status, 413);
    // The connection has to end here: body bytes arriving after the refusal would otherwise be
    // read as the start of a new request.
    EXPECT_TRUE(conn.closed_by_server());

    // Without a length (chunked), the limit holds as the body arrives.
    HttpConnection chunked(port());
    std::string chunk(64 * 1024, 'a');
    char size_line[32];
    // Chunk sizes are written in hexadecimal: 65536 bytes give the line "10000".
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
    std::string request =
        "POST /_handler/on_reset HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: chunked\r\n\r\n";
    // Sixteen chunks would be exactly the limit, 1048576 bytes; the seventeenth brings the body to
    // 1114112. The letters are not JSON, so a 400 here would mean that the body had been parsed
    // before its size was checked.
    for (int i = 0; i < 17; ++i) request += size_line + chunk + "\r\n";  // 17 x 64 KiB > 1 MiB
    request += "0\r\n\r\n";
    EXPECT_EQ(chunked.raw(request).status, 413);

    // A new call shows that the two refusals did not stop the station from serving.
    EXPECT_EQ(post("on_reset", R"({"inputs":{}})").status, 200);
}

TEST_F(DashboardDoorHttp, HandlerAnswersComeCompressedWhenTheBrowserTakesIt) {
    // Enough boards for an answer of a few kilobytes; a small answer is not worth compressing.
    json ids = json::array();
    for (int i = 0; i < 200; ++i) ids.push_back("BOARD_" + std::to_string(i));
    const std::string body = json{{"inputs", {{"devs.value", ids}, {"tabs.value", "BOARD_7"}}}}.dump();
    const HeaderList gzip = {{"Content-Type", "application/json"}, {"Accept-Encoding", "gzip, deflate, br"}};

    HttpReply plain = post("build_tabs", body);
    ASSERT_EQ(plain.status, 200);
    EXPECT_EQ(plain.header("Content-Encoding"), "");
    // Makes sure that the answer is large enough for compression to apply and for the size
    // comparison below to mean something.
    ASSERT_GT(plain.body.size(), 4096u);

    HttpReply gz = post("build_tabs", body, gzip);
    ASSERT_EQ(gz.status, 200);
    EXPECT_EQ(gz.header("Content-Encoding"), "gzip");
    // Tells caches to keep the compressed and the plain answer apart, since the same address gives
    // either one depending on the request.
    EXPECT_EQ(gz.header("Vary"), "Accept-Encoding");
    EXPECT_EQ(gz.header("Content-Type"), "application/json");
    // The board names differ in little more than their numbers, so the answer repeats itself and
    // must shrink to under a quarter.
    EXPECT_LT(gz.body.size(), plain.body.size() / 4);
    EXPECT_EQ(dashboard::gunzip_bytes(gz.body), plain.body);

    // The header names gzip but gives it a weight of zero, so the answer must equal the plain one
    // byte for byte.
    HttpReply refused =
        post("build_tabs", body, {{"Content-Type", "application/json"}, {"Accept-Encoding", "gzip;q=0"}});
    EXPECT_EQ(refused.header("Content-Encoding"), "");
    EXPECT_EQ(refused.body, plain.body);

    // The browser accepts gzip here too, so it is the answer's small size that keeps it
    // uncompressed.
    HttpReply small = post("on_reset", R"({"inputs":{}})", gzip);
    EXPECT_EQ(small.header("Content-Encoding"), "");
    EXPECT_EQ(small.json()["outputs"]["clear_after_ts.data"], nullptr);
}
