// render_tab over HTTP against the real program: overview cards and a board's six charts, from
// live files written into the station's data folder with PC times near now.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <cmath>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/station.hpp"

using namespace nh3;

namespace {

using nlohmann::json;
using testsupport::Station;

// The names stand in the same order as the fields live_row joins, so a column added or moved here
// must change there too. Tests about a missing column write their own header and rows instead.
const std::string HEADER = "t_pc,ts_ms,freq_hz,r2_ohm,t_c,rh_pct,p_hpa,vbat,soc,deviceId,src\n";

// Compared as a whole, so one changed or added property fails the tests. The single-box answers
// carry exactly this style; a board's card carries it with a minimum height and a coloured left
// border added.
const json CARD_STYLE = {{"background", "#0e1624"},
                         {"border", "1px solid #1e2a3d"},
                         {"borderRadius", "14px"},
                         {"padding", "12px 14px"},
                         {"boxShadow", "0 2px 6px rgba(0,0,0,.35)"},
                         {"color", "#e8edf4"}};

// ---- fixtures ----------------------------------------------------------------------------------

// Local wall-clock time `seconds_ago` seconds before now, as the live files write it.
std::string pc_time(double seconds_ago, char sep = 'T') {
    // The age is rounded to whole seconds and counted from the clock at the moment of the call, so
    // readings less than a second apart can share one PC time. Tests with thousands of rows tell
    // them apart by ts, which rises by one per row.
    std::time_t t = std::time(nullptr) - static_cast<std::time_t>(std::llround(seconds_ago));
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d%c%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, sep,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// The measured values are kept as text so that a test chooses the exact digits written to the
// file, and an empty string writes an empty field, which is a missing value. With no change, a
// reading is 60 seconds old, which the cards show as offline with a red border.
struct Reading {
    double ago = 60;  // seconds before now
    long long ts = 1;
    std::string freq = "10000", r2 = "12000", t = "21.5", rh = "45", p = "1013.25", vbat = "3.9", soc = "87";
};

// Writes all eleven fields of HEADER every time, whatever the reading holds. A row for a file with
// fewer columns can't come from here, or its values would land under the wrong names.
std::string live_row(const std::string& id, const Reading& r) {
    return pc_time(r.ago) + "," + std::to_string(r.ts) + "," + r.freq + "," + r.r2 + "," + r.t + "," + r.rh + "," +
           r.p + "," + r.vbat + "," + r.soc + "," + id + ",ws\n";
}

// ---- HTTP --------------------------------------------------------------------------------------

struct Answer {
    // Stays 0 when the reply is not a complete HTTP/1.1 head, for example after a time-out, so a
    // check for 200 or 400 fails instead of passing on an empty answer.
    int status = 0;
    json body;
};

// Each chunk is a hexadecimal size, a line end, that many bytes and another line end. For
// "5\r\nhello\r\n0\r\n\r\n" the first line end is at 1, five bytes are copied from 3, and pos
// becomes 1 + 2 + 5 + 2 = 10, where the size 0 ends the loop. A reply cut short gives the bytes
// that came, because the next search finds no line end.
std::string decode_chunked(const std::string& raw) {
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        std::size_t eol = raw.find("\r\n", pos);
        if (eol == std::string::npos) break;
        std::size_t size = std::stoul(raw.substr(pos, eol - pos), nullptr, 16);
        if (size == 0) break;
        out += raw.substr(eol + 2, size);
        pos = eol + 2 + size + 2;
    }
    return out;
}

// Speaks HTTP by hand over one connection per call. The request asks for "Connection: close",
// since the read loop takes the end of the stream as the end of the answer and does not look at
// Content-Length.
Answer post(int port, const std::string& path, const std::string& body) {
    int fd = testsupport::connect_tcp(port);
    // Ten seconds without data make recv return a negative value, so a server that hangs ends the
    // loop and does not block the suite.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body;
    testsupport::send_all(fd, req);
    std::string raw;
    char buf[65536];
    for (int i = 0; i < 100000; ++i) {  // bounded: ends at close or at the receive time-out
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // Zero means the server closed the connection, a negative value a time-out or an error. In
        // each case the bytes read so far are still parsed below.
        if (n <= 0) break;
        raw.append(buf, static_cast<std::size_t>(n));
    }
    testsupport::close_fd(fd);

    Answer a;
    std::size_t head_end = raw.find("\r\n\r\n");
    // rfind with position 0 can only match at the very start, so this is a prefix test.
    if (raw.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string::npos) return a;
    // "HTTP/1.1 " is nine characters long, so the three digits of the status begin at index 9.
    a.status = std::stoi(raw.substr(9, 3));
    std::string head = raw.substr(0, head_end);
    std::string payload = raw.substr(head_end + 4);
    // Header names and the coding name may come in any letter case, so the head is lowered before
    // the search. The payload was cut off first and keeps its case.
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (head.find("transfer-encoding: chunked") != std::string::npos) payload = decode_chunked(payload);
    // The last argument turns exceptions off: a payload that is not JSON gives a discarded value,
    // and the test goes on to fail on its own checks with the status still known.
    a.body = json::parse(payload, nullptr, false);
    return a;
}

// ---- the suite's station -----------------------------------------------------------------------

class RenderTab : public ::testing::Test {
protected:
    // One station serves all the tests of the suite, and the live files of earlier tests stay in
    // its folder. That is why each test uses board ids of its own; sharing an id would mix the
    // readings of two tests.
    static void SetUpTestSuite() {
        station_ = std::make_unique<Station>();
        ASSERT_TRUE(station_->wait_ready()) << station_->err();
    }
    static void TearDownTestSuite() { station_.reset(); }

    // Rows go into the file in the order given, and the tests list them from oldest to newest. A
    // header passed here must still name eleven columns in HEADER's order, because live_row writes
    // them all.
    static void live(const std::string& id, const std::vector<Reading>& readings, const std::string& header = HEADER) {
        std::string text = header;
        for (const Reading& r : readings) text += live_row(id, r);
        testsupport::write_file(station_->live_file(id), text);
    }

    // The answer's tab content; fails the test when the call does not answer 200.
    static json render(json inputs) {
        Answer a = post(station_->ports().dash, "/_handler/render_tab", json{{"inputs", inputs}}.dump());
        EXPECT_EQ(a.status, 200) << a.body.dump();
        // A failed call gives null after the failure is recorded, so the caller does not reach
        // into outputs that are not there.
        if (a.status != 200) return nullptr;
        return a.body["outputs"]["tab-content.children"];
    }

    // The defaults leave the data as it is: no smoothing, no clear mark and a window of 30
    // minutes. A test names just the inputs it wants to differ.
    static json overview(const std::vector<std::string>& ids, json extra = json::object()) {
        json inputs = {{"tabs.value", "overview"},       {"devs.value", ids},   {"smooth.value", 1},
                       {"clear_after_ts.data", nullptr}, {"win_min.value", 30}, {"tick.n_intervals", 3}};
        // update replaces the value of a key as a whole, so extra wins over the defaults and over
        // ids too: {"devs.value", null} sends no selection even though ids was given.
        inputs.update(extra);
        return render(inputs);
    }

    // The tab is JSON and not a string so that a test can send null. The selection is empty on
    // purpose, as a board's charts must not depend on it.
    static json board(const json& tab, json extra = json::object()) {
        json inputs = {{"tabs.value", tab},
                       {"devs.value", json::array()},
                       {"smooth.value", 1},
                       {"clear_after_ts.data", nullptr},
                       {"win_min.value", 30}};
        inputs.update(extra);
        return render(inputs);
    }

    static std::unique_ptr<Station> station_;
};

// A static member that is not inline needs this one definition outside the class. It is empty
// until SetUpTestSuite fills it.
std::unique_ptr<Station> RenderTab::station_;

// ---- reading the overview's answer ------------------------------------------------------------

struct Card {
    // The texts are held as the page shows them, with unit and arrow, so the tests check number
    // format, unit and trend together.
    std::string emoji, id, label;
    std::string fresh, border;  // the board's own freshness line, and the card's left border
    std::vector<std::string> captions, values;
};

// Reads each card by position: head with emoji and id, freshness line, the list of caption and
// value pairs, then the status label. A card built in another order, or the single box in place of
// the grid, makes a JSON access throw or a comparison fail, so a change of layout must be followed
// here.
std::vector<Card> cards_of(const json& content) {
    std::vector<Card> out;
    for (const json& c : content.at("children")) {
        Card card;
        const json& parts = c.at("children");
        card.emoji = parts[0]["children"][0]["children"];
        card.id = parts[0]["children"][1]["children"];
        card.fresh = parts[1]["children"];
        // A card without a left border gives an empty string, which then fails the colour check
        // with a readable message.
        card.border = c["style"].value("borderLeft", "");
        for (const json& item : parts[2]["children"]) {
            card.captions.push_back(item["children"][0]["children"]);
            card.values.push_back(item["children"][1]["children"]);
        }
        card.label = parts[3]["children"];
        out.push_back(card);
    }
    return out;
}

// The seconds of a freshness line "dernière mesure il y a {n}s"; -1 for any other text.
long long fresh_seconds(const std::string& line) {
    // Sizes count bytes, and the accented letter takes two in UTF-8. Prefix and line are both
    // UTF-8, so the cut falls right after "il y a ".
    const std::string prefix = "derni\u00e8re mesure il y a ";
    // The line must hold the prefix, at least one more character and the final "s". "dernière
    // mesure il y a 60s" gives 60, while "aucune mesure" gives -1 and so fails the lower bounds in
    // the tests.
    if (line.rfind(prefix, 0) != 0 || line.size() < prefix.size() + 2 || line.back() != 's') return -1;
    return std::stoll(line.substr(prefix.size(), line.size() - prefix.size() - 1));
}

// What a card shows for a board without rows in the view, in the order of the captions R2, f, T,
// RH, VBAT, SOC. The dot stands in the arrow's place because there is nothing to compare.
const std::vector<std::string> NAN_VALUES = {"nan \u03a9 \u00b7", "nan Hz \u00b7", "nan \u00b0C \u00b7",
                                             "nan % \u00b7",      "nan V \u00b7",  "nan % \u00b7"};

// The defaults make an object that lacks one of the keys compare as false. The grid of cards is a
// div as well, so the style and the text are what tell the two apart.
bool is_no_device_box(const json& content) {
    return content.value("type", "") == "div" && content.value("style", json()) == CARD_STYLE &&
           content.value("children", json()) == "Aucun device / aucune donn\u00e9e";
}

// ---- overview ----------------------------------------------------------------------------------

TEST_F(RenderTab, OverviewCardsInSelectionOrderWithTextsAndArrows) {
    // The two rows differ so that each kind of arrow appears: r2 and vbat rise, freq and t fall,
    // rh stays equal, and soc goes missing. The temperature -0.04 also shows that rounding to one
    // decimal keeps the sign, as "-0.0".
    Reading a1;
    a1.ago = 20, a1.ts = 1000, a1.r2 = "12000", a1.freq = "10600", a1.t = "1.5", a1.rh = "45.2", a1.vbat = "3.9121";
    Reading a2 = a1;
    a2.ago = 10, a2.ts = 2000, a2.r2 = "12345.678", a2.freq = "10523.4", a2.t = "-0.04", a2.vbat = "3.9124",
    a2.soc = "";
    live("OV_A", {a1, a2});
    Reading b;
    b.r2 = "1234567.891", b.soc = "87";
    live("OV_B", {b});

    // The selection is neither alphabetical nor in the order the files were written, so the cards
    // can only match if they follow the selection itself. The board without a file stands in the
    // middle to show that it keeps its place.
    json content = overview({"OV_B", "OV_NONE", "OV_A"});
    ASSERT_TRUE(content.is_object());
    EXPECT_EQ(
        content["style"],
        json({{"display", "grid"}, {"gridTemplateColumns", "repeat(auto-fit, minmax(340px, 1fr))"}, {"gap", "10px"}}));
    std::vector<Card> cards = cards_of(content);
    ASSERT_EQ(cards.size(), 3u);
    EXPECT_EQ(cards[0].id, "OV_B");
    EXPECT_EQ(cards[1].id, "OV_NONE");
    EXPECT_EQ(cards[2].id, "OV_A");

    const std::vector<std::string> captions = {"R2", "f", "T", "RH", "VBAT", "SOC"};
    for (const Card& c : cards) EXPECT_EQ(c.captions, captions) << c.id;

    // One row: it is its own previous row.
    EXPECT_EQ(cards[0].values,
              (std::vector<std::string>{"1,234,567.89 \u03a9 \u2192", "10,000.00 Hz \u2192", "21.5 \u00b0C \u2192",
                                        "45.0 % \u2192", "3.900 V \u2192", "87.0 % \u2192"}));
    // No row beside boards with rows.
    EXPECT_EQ(cards[1].values, NAN_VALUES);
    // 3.9124 after 3.9121 prints alike and still rises; an empty last soc is missing.
    EXPECT_EQ(cards[2].values,
              (std::vector<std::string>{"12,345.68 \u03a9 \u25b2", "10,523.40 Hz \u25bc", "-0.0 \u00b0C \u25bc",
                                        "45.2 % \u2192", "3.912 V \u25b2", "nan % \u00b7"}));

    // No reading taken in since the start (the station is offline), yet each card tells its own
    // board: about 60 s (offline), none, 10 s (live).
    EXPECT_EQ(cards[0].emoji, "\U0001F534");
    // Only the first digit of the age is compared, since the clock runs on during the test: 60 to
    // 69 seconds all match.
    EXPECT_EQ(cards[0].label.rfind("offline 6", 0), 0u) << cards[0].label;
    EXPECT_EQ(cards[1].emoji, "\U0001F534");
    EXPECT_EQ(cards[1].label, "offline");
    EXPECT_EQ(cards[2].emoji, "\U0001F7E2");
    EXPECT_EQ(cards[2].label, "live");
    // Each board's own age: 60 s (red), no reading (muted), 10 s (green).
    EXPECT_GE(fresh_seconds(cards[0].fresh), 60) << cards[0].fresh;
    // Three seconds of slack cover the time between writing the file and drawing the card.
    EXPECT_LE(fresh_seconds(cards[0].fresh), 63) << cards[0].fresh;
    EXPECT_EQ(cards[0].border, "4px solid #e92e3d");
    EXPECT_EQ(cards[1].fresh, "aucune mesure");
    EXPECT_EQ(cards[1].border, "4px solid #98a6bd");
    EXPECT_GE(fresh_seconds(cards[2].fresh), 10) << cards[2].fresh;
    EXPECT_LE(fresh_seconds(cards[2].fresh), 13) << cards[2].fresh;
    EXPECT_EQ(cards[2].border, "4px solid #2a9d8f");
}

// The cards draw on two things: values from the rows left after window and clear mark, and the
// freshness line from the board's latest reading in the file. The test changes the first and
// expects the second to stay, except when no board has a row left and there are no cards at all.
TEST_F(RenderTab, FreshnessCountsFromTheLatestReadingWhateverTheWindowOrClearMark) {
    Reading recent;
    recent.ago = 20, recent.ts = 9000;
    live("FR_RECENT", {recent});
    Reading old;
    // 7200 seconds lie outside the default window of 30 minutes and inside the wider one of 240
    // minutes, which is 14400 seconds.
    old.ago = 2 * 3600, old.ts = 100;
    live("FR_OLD", {old});

    struct Case {
        const char* what;
        json extra;
        // -1 in recent_s stands for a case in which no card is expected. The loop then checks for
        // the single box and skips the ages.
        long long recent_s, old_s;  // expected ages, within a few seconds
    } cases[] = {
        {"older than the window", json::object(), 20, 7200},
        {"cleared, both", {{"clear_after_ts.data", {{"FR_RECENT", 9000}, {"FR_OLD", 100}}}}, -1, -1},
        {"wider window", {{"win_min.value", 240}}, 20, 7200},
    };
    for (const Case& c : cases) {
        json content = overview({"FR_RECENT", "FR_OLD"}, c.extra);
        if (c.recent_s < 0) {
            // Nothing left in the view: the single box, no card.
            EXPECT_TRUE(is_no_device_box(content)) << c.what << ": " << content.dump();
            continue;
        }
        std::vector<Card> cards = cards_of(content);
        ASSERT_EQ(cards.size(), 2u) << c.what;
        EXPECT_GE(fresh_seconds(cards[0].fresh), c.recent_s) << c.what;
        EXPECT_LE(fresh_seconds(cards[0].fresh), c.recent_s + 3) << c.what;
        EXPECT_EQ(cards[0].border, "4px solid #f59e0b") << c.what;  // 20 s: late
        EXPECT_GE(fresh_seconds(cards[1].fresh), c.old_s) << c.what;
        EXPECT_LE(fresh_seconds(cards[1].fresh), c.old_s + 3) << c.what;
        EXPECT_EQ(cards[1].border, "4px solid #e92e3d") << c.what;
    }
    // Cleared on one board only: the other board's card and both freshness lines stay.
    std::vector<Card> cards = cards_of(
        overview({"FR_RECENT", "FR_OLD"}, {{"win_min.value", 240}, {"clear_after_ts.data", {{"FR_OLD", 100}}}}));
    // The map names FR_OLD only, so FR_RECENT keeps its value. The mark 100 equals the device time
    // of FR_OLD's only reading and removes it, which leaves nan in the card while its age still
    // counts from that reading.
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(cards[0].values[0], "12,000.00 \u03a9 \u2192");
    EXPECT_EQ(cards[1].values, NAN_VALUES);
    EXPECT_GE(fresh_seconds(cards[1].fresh), 7200);
}

TEST_F(RenderTab, OverviewCardLayout) {
    live("OV_LAYOUT", {Reading{}});
    json content = overview({"OV_LAYOUT"});
    ASSERT_TRUE(content.is_object());
    const json& card = content["children"][0];
    // Starts from a copy of the shared style, so this test fails both when a common property
    // changes and when one of the two card properties does.
    json style = CARD_STYLE;
    style["minHeight"] = "140px";
    style["borderLeft"] = "4px solid #e92e3d";  // the reading is 60 s old
    EXPECT_EQ(card["style"], style);
    const json& head = card["children"][0];
    EXPECT_EQ(head["style"], json({{"display", "flex"}, {"alignItems", "center"}, {"marginBottom", "6px"}}));
    EXPECT_EQ(head["children"][0]["style"], json({{"marginRight", "6px"}}));
    EXPECT_EQ(head["children"][1]["type"], "b");
    const json& fresh = card["children"][1];
    EXPECT_EQ(fresh["style"], json({{"fontSize", "12px"}, {"color", "#e92e3d"}, {"marginBottom", "4px"}}));
    const json& values = card["children"][2];
    EXPECT_EQ(values["style"], json({{"display", "flex"}, {"flexWrap", "wrap"}, {"alignItems", "baseline"}}));
    ASSERT_EQ(values["children"].size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        const json& item = values["children"][i];
        EXPECT_EQ(item["children"][0]["type"], "small");
        EXPECT_EQ(item["children"][1]["type"], "h3");
        EXPECT_EQ(item["children"][1]["style"], json({{"margin", "4px 0"}}));
        // The first five items carry a right margin that parts them from the next one; the last
        // must not have it. Comparing the two booleans checks both directions in one line.
        EXPECT_EQ(item.contains("style") && item["style"].contains("marginRight"), i < 5) << i;
    }
    EXPECT_EQ(card["children"][3]["type"], "small");
    EXPECT_EQ(card["children"][3]["style"], json({{"color", "#98a6bd"}}));
}

TEST_F(RenderTab, OverviewWithNothingLeftIsOneBox) {
    Reading old;
    old.ago = 2 * 3600;
    live("OV_OLD", {old});
    Reading r;
    r.ts = 500;
    live("OV_MARK", {r});

    struct Case {
        const char* name;
        std::vector<std::string> ids;
        json extra;
    };
    // Every way to end with no row must give the same box. The id with "../" points at a name that
    // has a valid reading, so a card here would mean the path part had been followed. The mark 500
    // equals that reading's device time, so a mark also removes the reading it names; 499, tried
    // after the loop, leaves it.
    const Case cases[] = {
        {"no selection", {}, json::object()},
        {"absent selection", {}, {{"devs.value", nullptr}}},
        {"no live file", {"OV_GHOST"}, json::object()},
        {"unsafe id", {"../OV_MARK"}, json::object()},
        {"all rows before the window", {"OV_OLD"}, json::object()},
        {"clear mark above every device time", {"OV_MARK"}, {{"clear_after_ts.data", 500}}},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(is_no_device_box(overview(c.ids, c.extra))) << c.name;
    }
    // Below the mark the row shows again.
    EXPECT_FALSE(is_no_device_box(overview({"OV_MARK"}, {{"clear_after_ts.data", 499}})));
}

TEST_F(RenderTab, OverviewComparesRowsOfTheDecimatedTable) {
    // r2 at the last rows: ..., 50 (n-4), 200, 200, 100 (n-1) with n = 6000 (previous kept row n-4)
    // and 70 (n-3), 200, 100 with n = 3001 (previous kept row n-3). The file's own previous row
    // (200) would give a falling arrow.
    auto make = [](int n, const std::vector<std::string>& tail) {
        // Ages run from 1500 down to about 100 seconds, so all n rows lie inside the 30-minute
        // window and only the limit on rows can drop any. The tail then overwrites r2 in the last
        // rows: with n = 6000 and four values, rows 5996 to 5999.
        std::vector<Reading> rows(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            Reading& r = rows[static_cast<std::size_t>(i)];
            r.ago = 1500.0 - i * (1400.0 / n);
            r.ts = i + 1;
            r.r2 = "300";
        }
        for (std::size_t k = 0; k < tail.size(); ++k) rows[static_cast<std::size_t>(n) - tail.size() + k].r2 = tail[k];
        return rows;
    };
    live("OV_6000", make(6000, {"50", "200", "200", "100"}));
    live("OV_3001", make(3001, {"70", "200", "100"}));
    live("OV_3000", make(3000, {"70", "200", "100"}));

    // The expected arrows fit 3000 evenly spaced positions with the fraction dropped. For 6000
    // rows the next to last is 2998 × 5999 / 2999 = 5996.99, so row 5996, where r2 is 50, and 100
    // after 50 rises. With 3000 rows nothing is dropped, and 100 after 200 falls.
    std::vector<Card> cards = cards_of(overview({"OV_6000", "OV_3001", "OV_3000"}));
    ASSERT_EQ(cards.size(), 3u);
    EXPECT_EQ(cards[0].values[0], "100.00 \u03a9 \u25b2");
    EXPECT_EQ(cards[1].values[0], "100.00 \u03a9 \u25b2");
    EXPECT_EQ(cards[2].values[0], "100.00 \u03a9 \u25bc");  // whole: the file's own previous row
}

// Six rows of 10, 20 up to 60 give different last values with and without smoothing: 40 over five
// points, 60 over one. A null smoothing input must act like 1.
TEST_F(RenderTab, OverviewShowsSmoothedValues) {
    std::vector<Reading> rows;
    for (int i = 0; i < 6; ++i) {
        Reading r;
        r.ago = 100 - i;
        r.ts = i + 1;
        r.r2 = std::to_string((i + 1) * 10);
        rows.push_back(r);
    }
    live("OV_SMOOTH", rows);
    // Five points: mean of 20..60 is 40, after the mean of 10..50, 30.
    EXPECT_EQ(cards_of(overview({"OV_SMOOTH"}, {{"smooth.value", 5}}))[0].values[0], "40.00 \u03a9 \u25b2");
    EXPECT_EQ(cards_of(overview({"OV_SMOOTH"}, {{"smooth.value", 1}}))[0].values[0], "60.00 \u03a9 \u25b2");
    EXPECT_EQ(cards_of(overview({"OV_SMOOTH"}, {{"smooth.value", nullptr}}))[0].values[0], "60.00 \u03a9 \u25b2");
}

TEST_F(RenderTab, PreviousValueOfAColumnTheTableLacksIsMissing) {
    // The file has no soc column: the last value and the previous one are both missing.
    std::string header = "t_pc,ts_ms,freq_hz,r2_ohm,t_c,rh_pct,p_hpa,vbat,deviceId,src\n";
    // The rows are written by hand because live_row would add a soc field that this header does
    // not name.
    std::string text = header;
    text += pc_time(20) + ",1,10000,12000,21.5,45,1013,3.9,OV_NOSOC,ws\n";
    text += pc_time(10) + ",2,10000,12500,21.5,45,1013,3.9,OV_NOSOC,ws\n";
    testsupport::write_file(station_->live_file("OV_NOSOC"), text);

    std::vector<Card> cards = cards_of(overview({"OV_NOSOC"}));
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0].values[0], "12,500.00 \u03a9 \u25b2");
    EXPECT_EQ(cards[0].values[5], "nan % \u00b7");
}

// A number where a list of boards belongs must be refused with 400 and no outputs, not treated as
// an empty selection, which would answer 200 with the single box.
TEST_F(RenderTab, InputOfTheWrongKindFailsTheCall) {
    json inputs = {{"tabs.value", "overview"}, {"devs.value", 5}};
    Answer a = post(station_->ports().dash, "/_handler/render_tab", json{{"inputs", inputs}}.dump());
    EXPECT_EQ(a.status, 400);
    EXPECT_FALSE(a.body.contains("outputs"));
}

// ---- board tab ---------------------------------------------------------------------------------

struct ChartRow {
    // The title is also the name of the main trace, and the unit is used for the y axis and the
    // hover text, so each row is checked in several places.
    const char* title;
    const char* unit;
};
// The order is the order on the page, and the tests rely on the positions: 0 is R2, 4 is pressure,
// 5 is the battery. The battery's unit here is that of the voltage; its charge trace has its own
// axis in percent.
const ChartRow CHARTS[] = {
    {"R2 (\u03a9)", "\u03a9"},    {"Fr\u00e9quence (Hz)", "Hz"}, {"Temp\u00e9rature (\u00b0C)", "\u00b0C"},
    {"Humidit\u00e9 (%RH)", "%"}, {"Pression (hPa)", "hPa"},     {"Batterie (V / %)", "V"},
};

const json CHART_CONFIG = {
    {"displaylogo", false}, {"modeBarButtonsToRemove", {"select2d", "lasso2d"}}, {"showSendToCloud", false}};

// Checks what a chart has in common with and without data. Axis titles are left to the callers,
// since charts with data have them and charts that show the notice do not.
void expect_base_layout(const json& layout, const char* title) {
    const json axis = {{"showgrid", true},
                       {"gridcolor", "#1b2434"},
                       {"linecolor", "#26344d"},
                       {"zeroline", false},
                       {"tickfont", {{"color", "#e8edf4"}}},
                       {"automargin", true}};
    EXPECT_EQ(layout["title"], json({{"text", title},
                                     {"x", 0},
                                     {"xref", "container"},
                                     {"xanchor", "left"},
                                     {"font", {{"size", 16}, {"color", "#e8edf4"}}}}));
    EXPECT_EQ(layout["paper_bgcolor"], "#0e1624");
    EXPECT_EQ(layout["plot_bgcolor"], "#0e1624");
    EXPECT_EQ(layout["colorway"], json({"#4cc9f0", "#f72585", "#4361ee", "#f59e0b", "#2a9d8f", "#e92e3d", "#b5179e",
                                        "#43aa8b", "#ff6d00", "#3a86ff"}));
    EXPECT_EQ(layout["font"], json({{"color", "#e8edf4"}}));
    EXPECT_EQ(layout["margin"], json({{"l", 50}, {"r", 20}, {"t", 50}, {"b", 40}}));
    EXPECT_EQ(layout["hovermode"], "x unified");
    EXPECT_EQ(layout["legend"], json({{"orientation", "h"},
                                      {"x", 0.01},
                                      {"y", 1.02},
                                      {"bgcolor", "rgba(0,0,0,0)"},
                                      {"font", {{"color", "#e8edf4"}}}}));
    EXPECT_EQ(layout["uirevision"], true);
    EXPECT_EQ(layout["height"], 340);
    EXPECT_FALSE(layout.contains("template"));
    for (const char* name : {"xaxis", "yaxis"}) {
        // Works on a copy, because the axis title has to be taken out before the rest is compared
        // and the layout is read again by the caller.
        json a = layout[name];
        a.erase("title");
        EXPECT_EQ(a, axis) << name;
    }
}

std::vector<json> charts_of(const json& content) {
    std::vector<json> out;
    for (const json& c : content.at("children")) out.push_back(c);
    return out;
}

TEST_F(RenderTab, BoardTabSixChartsWithTheirSettings) {
    Reading r1;
    r1.ago = 30, r1.ts = 1, r1.r2 = "12000.5", r1.vbat = "3.91", r1.soc = "88";
    Reading r2 = r1;
    // The middle reading lacks r2 and soc but keeps its time, so a missing value must show as null
    // at its place and not shorten the series.
    r2.ago = 20, r2.ts = 2, r2.r2 = "", r2.vbat = "3.90", r2.soc = "";
    Reading r3 = r1;
    r3.ago = 10, r3.ts = 3, r3.r2 = "12001", r3.vbat = "3.89", r3.soc = "86";
    live("BT_A", {r1, r2, r3});
    // The file holds the times with a "T" and the charts give them with a space, hence the other
    // separator.
    const std::vector<std::string> times = {pc_time(30, ' '), pc_time(20, ' '), pc_time(10, ' ')};

    json content = board("BT_A");
    ASSERT_TRUE(content.is_object());
    EXPECT_EQ(
        content["style"],
        json({{"display", "grid"}, {"gridTemplateColumns", "repeat(auto-fit, minmax(540px, 1fr))"}, {"gap", "12px"}}));
    std::vector<json> charts = charts_of(content);
    ASSERT_EQ(charts.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(CHARTS[i].title);
        const json& c = charts[i];
        EXPECT_EQ(c["type"], "chart");
        EXPECT_FALSE(c.contains("id"));
        EXPECT_EQ(c["config"], CHART_CONFIG);
        const json& layout = c["figure"]["layout"];
        expect_base_layout(layout, CHARTS[i].title);
        EXPECT_EQ(layout["xaxis"]["title"], json({{"text", "Heure (PC)"}}));
        EXPECT_EQ(layout["yaxis"]["title"], json({{"text", CHARTS[i].unit}}));
        EXPECT_FALSE(layout.contains("annotations"));

        const json& data = c["figure"]["data"];
        // Only the battery chart has a second trace, the state of charge on the right-hand axis.
        ASSERT_EQ(data.size(), i == 5 ? 2u : 1u);
        const json& main = data[0];
        EXPECT_EQ(main["type"], "scattergl");
        EXPECT_EQ(main["mode"], "lines");
        EXPECT_EQ(main["name"], CHARTS[i].title);
        EXPECT_EQ(main["showlegend"], false);
        EXPECT_EQ(main["line"], json({{"width", 2.2}, {"color", "#4cc9f0"}}));
        EXPECT_EQ(main["x"], json(times));
        EXPECT_FALSE(main.contains("yaxis"));
        // The hover box gives each value with its unit.
        EXPECT_EQ(main["hovertemplate"], "%{y:,.6~r} " + std::string(CHARTS[i].unit));
    }
    // A missing value reaches the chart as null: a gap in the line.
    EXPECT_EQ(charts[0]["figure"]["data"][0]["y"], json({12000.5, nullptr, 12001.0}));
    EXPECT_EQ(charts[5]["figure"]["data"][0]["y"], json({3.91, 3.90, 3.89}));
    EXPECT_FALSE(charts[0]["figure"]["layout"].contains("yaxis2"));

    const json& soc = charts[5]["figure"]["data"][1];
    EXPECT_EQ(soc["type"], "scattergl");
    EXPECT_EQ(soc["mode"], "lines");
    EXPECT_EQ(soc["name"], "SOC");
    EXPECT_EQ(soc["showlegend"], false);
    EXPECT_EQ(soc["yaxis"], "y2");
    EXPECT_EQ(soc["line"], json({{"dash", "dot"}, {"width", 2}, {"color", "#ff7a59"}}));
    EXPECT_EQ(soc["x"], json(times));
    EXPECT_EQ(soc["y"], json({88.0, nullptr, 86.0}));
    EXPECT_EQ(soc["hovertemplate"], "%{y:,.6~r} %");
    EXPECT_EQ(charts[5]["figure"]["layout"]["yaxis2"], json({{"title", {{"text", "%"}}},
                                                             {"overlaying", "y"},
                                                             {"side", "right"},
                                                             {"showgrid", false},
                                                             {"tickfont", {{"color", "#e8edf4"}}},
                                                             {"automargin", true}}));
}

TEST_F(RenderTab, BoardTabBreaksTheLineWhereReadingsPaused) {
    // Two minutes of readings, a two-minute pause, then two more minutes, one a second.
    std::vector<Reading> rows;
    for (int i = 0; i < 240; ++i) {
        Reading r;
        // The first half has ages 360 down to 241 seconds, the second 120 down to 1. The step
        // between them is 121 seconds where all others are one second.
        r.ago = i < 120 ? 360 - i : 360 - i - 120;
        r.ts = 1000 + i;
        r.r2 = std::to_string(1000 + i);
        r.soc = "80";
        rows.push_back(r);
    }
    live("BT_GAP", rows);
    std::vector<json> charts = charts_of(board("BT_GAP"));
    ASSERT_EQ(charts.size(), 6u);
    for (const json& c : charts) {
        for (const json& trace : c["figure"]["data"]) {
            // 240 readings and one null for the pause. The traces are checked on all charts, the
            // battery's second one included.
            ASSERT_EQ(trace["x"].size(), 241u);
            ASSERT_EQ(trace["y"].size(), 241u);
            // One null, in x and in y, between the last point before the pause and the first after.
            for (std::size_t i = 0; i < 241; ++i) {
                EXPECT_EQ(trace["x"][i].is_null(), i == 120) << i;
                EXPECT_EQ(trace["y"][i].is_null(), i == 120) << i;
            }
        }
    }
    // The null at index 120 shifts what follows by one: index 119 holds row 119 with 1119, index
    // 121 holds row 120 with 1120.
    EXPECT_EQ(charts[0]["figure"]["data"][0]["y"][119], 1119.0);
    EXPECT_EQ(charts[0]["figure"]["data"][0]["y"][121], 1120.0);

    // A steady board draws one unbroken line.
    std::vector<Reading> steady(rows.begin(), rows.begin() + 120);
    live("BT_STEADY", steady);
    std::vector<json> steady_charts = charts_of(board("BT_STEADY"));
    for (const json& y : steady_charts[0]["figure"]["data"][0]["y"]) EXPECT_FALSE(y.is_null());
}

// Unlike the overview, a board's tab keeps its six charts when nothing can be drawn. No file, an
// empty file without a header, rows before the window and an id with a path in it must all look
// alike.
TEST_F(RenderTab, BoardTabWithoutDataShowsTheNoticeOnEveryChart) {
    Reading old;
    old.ago = 2 * 3600;
    live("BT_OLD", {old});
    testsupport::write_file(station_->live_file("BT_EMPTY"), "");
    for (const char* tab : {"BT_GHOST", "BT_EMPTY", "BT_OLD", "../BT_OLD"}) {
        SCOPED_TRACE(tab);
        json content = board(tab);
        ASSERT_TRUE(content.is_object());
        std::vector<json> charts = charts_of(content);
        ASSERT_EQ(charts.size(), 6u);
        for (std::size_t i = 0; i < 6; ++i) {
            const json& layout = charts[i]["figure"]["layout"];
            expect_base_layout(layout, CHARTS[i].title);
            EXPECT_EQ(charts[i]["figure"]["data"], json::array());
            EXPECT_EQ(layout["annotations"], json::array({{{"text", "Aucune donn\u00e9e"},
                                                           {"x", 0.02},
                                                           {"y", 0.85},
                                                           {"xref", "paper"},
                                                           {"yref", "paper"},
                                                           {"showarrow", false},
                                                           {"font", {{"size", 13}, {"color", "#98a6bd"}}}}}));
            // Without data the axes have no titles and the battery chart has no second axis, so
            // the notice stands on a bare chart.
            EXPECT_FALSE(layout["xaxis"].contains("title"));
            EXPECT_FALSE(layout["yaxis"].contains("title"));
            EXPECT_FALSE(layout.contains("yaxis2"));
        }
    }
}

TEST_F(RenderTab, BoardTabColumnMissingFromTheFile) {
    // No pressure and no soc: the pressure chart alone shows the notice, the battery chart
    // draws its voltage without the second axis.
    std::string text = "t_pc,ts_ms,freq_hz,r2_ohm,t_c,rh_pct,vbat,deviceId,src\n";
    text += pc_time(10) + ",1,10000,12000,21.5,45,3.9,BT_NOP,ws\n";
    testsupport::write_file(station_->live_file("BT_NOP"), text);
    std::vector<json> charts = charts_of(board("BT_NOP"));
    ASSERT_EQ(charts.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        // Only the chart of the missing column changes. The battery chart goes on with one trace,
        // as its voltage is there and only soc is absent.
        EXPECT_EQ(charts[i]["figure"]["layout"].contains("annotations"), i == 4) << i;
        EXPECT_EQ(charts[i]["figure"]["data"].size(), i == 4 ? 0u : 1u) << i;
    }
    EXPECT_FALSE(charts[5]["figure"]["layout"].contains("yaxis2"));
}

TEST_F(RenderTab, BoardTabWithoutCurrentTab) {
    // An empty tab and a null one both mean that no board is chosen, and they get one box with a
    // text of its own, not six empty charts.
    for (const json& tab : {json(""), json(nullptr)}) {
        json content = board(tab);
        EXPECT_EQ(content,
                  json({{"type", "div"}, {"style", CARD_STYLE}, {"children", "Aucun capteur s\u00e9lectionn\u00e9."}}))
            << tab;
    }
}

TEST_F(RenderTab, BoardTabTracesHoldAtMost3000Points) {
    // Rows lie less than half a second apart, so no pause adds a null and the point counts are
    // exact. r2 holds the row number, which lets the checks below read from a point which row it
    // came from.
    auto make = [](const std::string& id, int n) {
        std::vector<Reading> rows(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            Reading& r = rows[static_cast<std::size_t>(i)];
            r.ago = 1500.0 - i * (1400.0 / n);
            r.ts = i + 1;
            r.r2 = std::to_string(i);
            r.soc = std::to_string(i % 100);
        }
        live(id, rows);
    };
    make("BT_3000", 3000);
    make("BT_3001", 3001);

    std::vector<json> whole = charts_of(board("BT_3000"));
    ASSERT_EQ(whole.size(), 6u);
    const json& y = whole[0]["figure"]["data"][0]["y"];
    ASSERT_EQ(y.size(), 3000u);
    // ASSERT stops at the first difference, so a shifted series gives one message and not
    // thousands.
    for (std::size_t i = 0; i < 3000; ++i) ASSERT_EQ(y[i], static_cast<double>(i)) << i;

    std::vector<json> cut = charts_of(board("BT_3001"));
    ASSERT_EQ(cut.size(), 6u);
    for (const json& c : cut) {
        for (const json& trace : c["figure"]["data"]) {
            // One row above the limit is enough to drop one, and x and y must be cut alike, in the
            // battery's second trace too.
            EXPECT_EQ(trace["x"].size(), 3000u);
            EXPECT_EQ(trace["y"].size(), 3000u);
        }
    }
    // Every row but the next to last, first and last kept.
    const json& y2 = cut[0]["figure"]["data"][0]["y"];
    EXPECT_EQ(y2[0], 0.0);
    EXPECT_EQ(y2[2998], 2998.0);
    EXPECT_EQ(y2[2999], 3000.0);
}

TEST_F(RenderTab, BoardTabAppliesWindowClearMarkAndSmoothing) {
    std::vector<Reading> rows;
    for (int i = 0; i < 4; ++i) {
        Reading r;
        // The ages are 600, 39, 38 and 37 seconds, with device times 100 to 103 and r2 values 10
        // to 40. A window of five minutes therefore drops the first row only, and with it the
        // null.
        r.ago = i == 0 ? 10 * 60 : 40 - i;  // the first is ten minutes old
        r.ts = 100 + i;
        r.r2 = std::to_string((i + 1) * 10);
        rows.push_back(r);
    }
    live("BT_SHAPE", rows);
    auto ys = [&](json extra) { return charts_of(board("BT_SHAPE", extra))[0]["figure"]["data"][0]["y"]; };
    // The ten-minute pause after the first row breaks the line (the null).
    const json all = {10.0, nullptr, 20.0, 30.0, 40.0};
    EXPECT_EQ(ys(json::object()), all);
    EXPECT_EQ(ys({{"win_min.value", 5}}), json({20.0, 30.0, 40.0}));
    // The mark removes the device times up to and including 101, which are the first two rows.
    EXPECT_EQ(ys({{"clear_after_ts.data", 101}}), json({30.0, 40.0}));
    // A mark per board: this board's own, or none when the board is not in it.
    EXPECT_EQ(ys({{"clear_after_ts.data", {{"BT_SHAPE", 102}, {"OTHER", 1}}}}), json({40.0}));
    EXPECT_EQ(ys({{"clear_after_ts.data", {{"OTHER", 1000000}}}}), all);
    EXPECT_EQ(ys({{"clear_after_ts.data", json::object()}}), all);
    // Each value is the mean of its row and the one before: 10 alone, then 15, 25 and 35. The 15
    // mixes 10 and 20 from both sides of the pause, so smoothing runs over the rows as they stand,
    // and the break in the line does not enter into the means.
    EXPECT_EQ(ys({{"smooth.value", 2}}), json({10.0, nullptr, 15.0, 25.0, 35.0}));
    // The board branch does not look at the selection.
    EXPECT_EQ(ys({{"devs.value", {"SOMETHING_ELSE"}}}), all);
    // A mark of the wrong kind fails the call.
    for (const json& bad : {json("101"), json({{"BT_SHAPE", "101"}}), json({{"BT_SHAPE", 1.5}}), json::array({101})}) {
        // Calls post directly because render would record a failure for any status but 200. A
        // string, a fraction and a list are refused, whether given for all boards or inside the
        // map.
        Answer a = post(station_->ports().dash, "/_handler/render_tab",
                        json{{"inputs", {{"tabs.value", "BT_SHAPE"}, {"clear_after_ts.data", bad}}}}.dump());
        EXPECT_EQ(a.status, 400) << bad.dump();
    }
}

}  // namespace

namespace {

// Thirty days of readings every ten minutes, alternating between two R2 values, with two days
// without any in the middle.
std::vector<Reading> month_with_a_pause() {
    std::vector<Reading> rows;
    // 4320 steps of ten minutes make 30 days, and i counts down so that the oldest row comes
    // first. The 300 steps left out are 50 hours, so 4020 rows remain.
    for (int i = 4319; i >= 0; --i) {
        if (i >= 1000 && i < 1300) continue;
        Reading r;
        // The 30 seconds keep the newest reading in the past. The oldest is 4319 × 600 + 30 =
        // 2591430 seconds old, 570 seconds inside a window of 30 days.
        r.ago = i * 600.0 + 30;
        r.ts = 5000 - i;
        r.r2 = i % 2 == 0 ? "10000" : "14000";
        rows.push_back(r);
    }
    return rows;
}

}  // namespace

// Whether rows are drawn raw or as means depends on how many there are and not on the window
// alone. Seven days hold 1000 readings, since the pause begins at step 1000, and stay raw; thirty
// days hold 4020 and become hourly means.
TEST_F(RenderTab, LongWindowsDrawBucketMeansWithABandAndSayTheStep) {
    live("BT_MONTH", month_with_a_pause());
    struct Window {
        std::string name;
        json minutes;
        std::string caption;  // empty: raw rows
    };
    const std::vector<Window> windows = {
        {"4 h: raw rows", 240, ""},
        {"12 h, few enough readings: raw rows", 720, ""},
        {"7 days, few enough readings: raw rows", 10080, ""},
        {"30 days", 43200, "moyenne par 1 h, min\u2013max en bande"},
        {"everything", 100LL * 366 * 1440, "moyenne par 1 h, min\u2013max en bande"},
    };
    for (const Window& w : windows) {
        SCOPED_TRACE(w.name);
        std::vector<json> charts = charts_of(board("BT_MONTH", {{"win_min.value", w.minutes}}));
        ASSERT_EQ(charts.size(), 6u);
        const json& fig = charts[0]["figure"];
        const std::string x_title = fig["layout"]["xaxis"]["title"]["text"];
        if (w.caption.empty()) {
            EXPECT_EQ(x_title.find("moyenne"), std::string::npos);
            EXPECT_EQ(fig["data"].size(), 1u);
            EXPECT_EQ(fig["data"][0]["type"], "scattergl");
            continue;
        }
        EXPECT_NE(x_title.find(w.caption), std::string::npos) << x_title;
        // The order of the traces matters: minimum, maximum, mean. "tonexty" fills towards the
        // trace drawn just before, so the band is right only when the maximum directly follows the
        // minimum.
        ASSERT_EQ(fig["data"].size(), 3u);
        const json& mins = fig["data"][0]["y"];
        const json& maxs = fig["data"][1]["y"];
        const json& means = fig["data"][2]["y"];
        EXPECT_EQ(fig["data"][1]["fill"], "tonexty");
        EXPECT_NE(fig["data"][2]["hovertemplate"].get<std::string>().find("max"), std::string::npos);
        // Thirty days are 720 hours, so hourly buckets stay below this bound even with the null
        // for the pause.
        ASSERT_LE(means.size(), 1001u);
        // breaks counts the nulls, both the buckets that hold the two r2 values, and even those
        // among them whose mean is exactly in the middle.
        std::size_t breaks = 0, both = 0, even = 0;
        for (std::size_t i = 0; i < means.size(); ++i) {
            if (means[i].is_null()) {
                ++breaks;
                EXPECT_TRUE(fig["data"][2]["x"][i].is_null());
                continue;
            }
            const double lo = mins[i], mean = means[i], hi = maxs[i];
            EXPECT_LE(lo, mean);
            EXPECT_LE(mean, hi);
            EXPECT_GE(lo, 10000.0);
            EXPECT_LE(hi, 14000.0);
            if (lo == 10000.0 && hi == 14000.0) {
                ++both;
                // A whole hour holds as many of each; edge hours of a pause hold fewer.
                if (std::fabs(mean - 12000.0) < 0.01) ++even;
            }
        }
        EXPECT_EQ(breaks, 1u);  // the two days without readings
        EXPECT_GT(both, 0u);    // buckets that hold both values draw them as a band
        // A full hour has six readings, three of each value, with the mean 12000. A bucket at an
        // edge may hold five, for instance three of 10000 and two of 14000, with the mean 11600,
        // so more than half is asked for and not all.
        EXPECT_GT(even, both / 2);
    }
}

TEST_F(RenderTab, ZoomIntoALongWindowDrawsRawRowsWhenTheyFit) {
    live("BT_ZOOM", month_with_a_pause());
    // Two hours, ten days back: twelve readings, one every ten minutes.
    const std::string from = pc_time(10 * 86400 + 7200, ' ');
    const std::string to = pc_time(10 * 86400, ' ');
    struct Zoom {
        std::string name;
        json zoom;
        // True when the zoom must be applied and its few rows drawn raw. Otherwise it is ignored,
        // and the 30-day window shows its means and band as without a zoom.
        bool raw;
    };
    const std::vector<Zoom> zooms = {
        {"two hours", {{"tab", "BT_ZOOM"}, {"from", from}, {"to", to}}, true},
        {"the same span with a fraction of a second", {{"tab", "BT_ZOOM"}, {"from", from + ".5"}, {"to", to}}, true},
        {"a zoom of another board's tab", {{"tab", "OTHER"}, {"from", from}, {"to", to}}, false},
        {"a span that cannot be read", {{"tab", "BT_ZOOM"}, {"from", "hier"}, {"to", to}}, false},
        {"no zoom", nullptr, false},
    };
    for (const Zoom& z : zooms) {
        SCOPED_TRACE(z.name);
        std::vector<json> charts = charts_of(board("BT_ZOOM", {{"win_min.value", 43200}, {"zoom.data", z.zoom}}));
        ASSERT_EQ(charts.size(), 6u);
        const json& data = charts[0]["figure"]["data"];
        if (!z.raw) {
            EXPECT_EQ(data.size(), 3u);  // bucket means with their band
            continue;
        }
        ASSERT_EQ(data.size(), 1u);
        EXPECT_EQ(data[0]["type"], "scattergl");
        // One reading more or less is allowed, because the file and the two ends of the span are
        // timed by separate looks at the clock.
        EXPECT_GE(data[0]["y"].size(), 11u);
        EXPECT_LE(data[0]["y"].size(), 13u);
        // Only the two values written to the file may appear. A mean between them or a null would
        // show that buckets were drawn or the line was broken.
        for (const json& y : data[0]["y"]) EXPECT_TRUE(y == 10000.0 || y == 14000.0) << y;
    }
}
