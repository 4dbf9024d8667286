// The JSON each row of a live file becomes, and the topics.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/live_reader.hpp"
#include "ammonia/calibration.hpp"
#include "core/live_layout.hpp"
#include "forward/ammonia_payload.hpp"
#include "forward/row_payload.hpp"
#include "forward/topic.hpp"

using namespace nh3;

namespace {

using namespace nh3::forward;

const std::string HEADER = "t_pc,ts_ms,freq_hz,r2_ohm,t_c,rh_pct,p_hpa,vbat,soc,deviceId,src";

// The fields of one row as the follower cuts it (forwarding cuts nothing itself).
std::vector<std::string> fields_of(std::string_view row) {
    access::LiveReader reader;
    std::vector<access::CutRow> rows;
    reader.cut_rows = &rows;
    std::vector<std::string> names(core::LIVE_COLUMNS.begin(), core::LIVE_COLUMNS.end());
    reader.set_header(names);
    std::string line(row);
    line += '\n';
    reader.feed(line.data(), line.data() + line.size(), true);
    return rows.empty() ? std::vector<std::string>{} : rows.front().fields;
}

TEST(ForwardPayload, MeasurementsAreTypedNumbersOrNull) {
    struct Case {
        const char* field;
        const char* json;
    };
    const Case cases[] = {
        {"21", "21"},
        {"-3", "-3"},
        {"21.0", "21.0"},
        {"21.5", "21.5"},
        {"1e+16", "1e+16"},
        {"1.5e-05", "1.5e-05"},
        {"-0.0", "-0.0"},
        {"123456789012345678901234567890", "123456789012345678901234567890"},  // exact at any size
        {"", "null"},
        {"None", "null"},
        {"nan", "null"},
        {"inf", "null"},
        {"-inf", "null"},
        {"Infinity", "null"},
        {"1e999", "null"},  // beyond a double: infinite
        {"True", "null"},   // the board sent something that is not a number
        {"abc", "null"},
        {"[1, 2]", "null"},
        // Texts the station's readers take as numbers, made valid JSON.
        {"+5", "5"},
        {"007", "7"},
        {"-007", "-7"},
        {"-0", "-0"},
        {".5", "0.5"},
        {"5.", "5.0"},
        {"+2.5E3", "2500.0"},
    };
    for (const auto& c : cases) {
        std::string out;
        append_number_json(out, c.field);
        EXPECT_EQ(out, c.json) << "'" << c.field << "'";
    }
}

TEST(ForwardPayload, TextsAreEscapedAndValidUtf8) {
    struct Case {
        std::string text;
        std::string json;
    };
    const Case cases[] = {
        {"ESP32_A", "\"ESP32_A\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"l1\nl2\t\x01", "\"l1\\nl2\\t\\u0001\""},
        {"caf\xc3\xa9 \xe2\x82\x83", "\"caf\xc3\xa9 \xe2\x82\x83\""},
        {"x\xff"
         "y",
         "\"x\xef\xbf\xbdy\""},                                        // a byte that is not UTF-8
        {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // a lone surrogate, byte by byte
    };
    for (const auto& c : cases) {
        std::string out;
        append_string_json(out, c.text);
        EXPECT_EQ(out, c.json) << c.text;
    }
}

TEST(ForwardPayload, RowBecomesOneObjectInHeaderOrder) {
    auto columns = fields_of(HEADER);
    std::string out;
    ASSERT_TRUE(row_payload(
        columns, fields_of("2025-03-14T09:26:53,123456,10523.4,12345.6,21.5,45.2,1013.2,3.91,87,ESP32_A,ws"), out));
    EXPECT_EQ(out,
              "{\"t_pc\":\"2025-03-14T09:26:53\",\"ts_ms\":123456,\"freq_hz\":10523.4,\"r2_ohm\":12345.6,\"t_c\":21.5,"
              "\"rh_pct\":45.2,\"p_hpa\":1013.2,\"vbat\":3.91,\"soc\":87,\"deviceId\":\"ESP32_A\",\"src\":\"ws\"}");

    // A reading of only its id; an id that is a number stays a text.
    ASSERT_TRUE(row_payload(columns, fields_of("2025-03-14T09:26:53,,,,,,,,,42,ws"), out));
    EXPECT_EQ(out,
              "{\"t_pc\":\"2025-03-14T09:26:53\",\"ts_ms\":null,\"freq_hz\":null,\"r2_ohm\":null,\"t_c\":null,"
              "\"rh_pct\":null,\"p_hpa\":null,\"vbat\":null,\"soc\":null,\"deviceId\":\"42\",\"src\":\"ws\"}");

    // A quoted value holding a comma is one field.
    ASSERT_TRUE(row_payload(columns, fields_of("2025-03-14T09:26:53,1,\"a,b\",,,,,,,A,ws"), out));
    EXPECT_NE(out.find("\"freq_hz\":null,"), std::string::npos) << out;
    EXPECT_NE(out.find("\"deviceId\":\"A\""), std::string::npos) << out;

    // A short row: the columns it lacks are null.
    ASSERT_TRUE(row_payload(columns, fields_of("2025-03-14T09:26:53,7"), out));
    EXPECT_EQ(out,
              "{\"t_pc\":\"2025-03-14T09:26:53\",\"ts_ms\":7,\"freq_hz\":null,\"r2_ohm\":null,\"t_c\":null,"
              "\"rh_pct\":null,\"p_hpa\":null,\"vbat\":null,\"soc\":null,\"deviceId\":null,\"src\":null}");

    // A row with more fields than the header is skipped, as the station's readers skip it.
    EXPECT_FALSE(row_payload(columns, fields_of("2025-03-14T09:26:53,1,2,3,4,5,6,7,8,A,ws,extra"), out));
}

TEST(ForwardTopic, DeviceIdIsOneLevelAndReadsBack) {
    struct Case {
        std::string id;
        std::string level;
    };
    const Case cases[] = {
        {"ESP32_A", "ESP32_A"},
        {"a+b", "a%2Bb"},
        {"#", "%23"},
        {"x/y", "x%2Fy"},
        {"50%", "50%25"},  // the escape character itself, so that every level reads back
        {"%2B", "%252B"},
        {"tab\there", "tab%09here"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"bad\xff", "bad%FF"},
    };
    for (const auto& c : cases) EXPECT_EQ(escape_topic_level(c.id), c.level) << c.id;
    EXPECT_EQ(reading_topic("nh3", "site-1", "a+b#c"), "nh3/site-1/a%2Bb%23c/reading");
    EXPECT_EQ(reading_topic("plant/nh3", "s", "A"), "plant/nh3/s/A/reading");
    EXPECT_EQ(status_topic("nh3", "site-1"), "nh3/site-1/status");
}

TEST(ForwardPayload, NH3FromTheRowAndTheBoardsExposure) {
    access::CalibrationSet set;
    set.version = 7;
    set.boards = ammonia::parse_calibrations(R"({"boards": {"ESP32_A": {"points": [{"r2_ohm": 30000, "ppm": 0},
        {"r2_ohm": 12000, "ppm": 25}, {"r2_ohm": 5000, "ppm": 100}], "k_t": -0.01}}})")
                     .boards;
    ASSERT_EQ(set.boards.size(), 1u);
    const auto columns = fields_of(HEADER);
    access::BoardExposure exposure;
    exposure.stel = {12.5, 36 * ammonia::SECOND, false};
    exposure.twa = {6.25, 8 * 3600 * ammonia::SECOND, true};
    auto payload_of = [&](const std::string& row, const std::optional<access::BoardExposure>& e) {
        std::string out;
        EXPECT_TRUE(row_payload(columns, fields_of(row), out));
        append_ammonia_json(out, columns, fields_of(row), set, e);
        return nlohmann::json::parse(out);
    };
    // The value the curve gives, with the temperature correction; the row's own keys stay.
    nlohmann::json warm = payload_of("2025-03-14T09:27:00,1,1,12000.5,23.25,45,1,1,1,ESP32_A,ws", exposure);
    EXPECT_EQ(warm["nh3_ppm"].get<double>(), ammonia::nh3_ppm(set.boards.at("ESP32_A"), 12000.5, 23.25, 45));
    EXPECT_EQ(warm["r2_ohm"], 12000.5);
    EXPECT_DOUBLE_EQ(warm["nh3_15min_ppm"].get<double>(), 12.5);
    EXPECT_EQ(warm["nh3_15min_complete"], false);
    EXPECT_DOUBLE_EQ(warm["nh3_8h_ppm"].get<double>(), 6.25);
    EXPECT_EQ(warm["nh3_8h_complete"], true);

    // Without a calibration (or without R2) NH3 is null, never 0; without averages they are null.
    struct Case {
        const char* row;
        bool with_exposure;
        std::vector<const char*> null_keys;
    };
    const Case cases[] = {
        {"2025-03-14T09:27:00,1,1,21000,20,45,1,1,1,ESP32_B,ws",
         true,
         {"nh3_ppm", "nh3_15min_ppm", "nh3_15min_complete", "nh3_8h_ppm", "nh3_8h_complete"}},
        {"2025-03-14T09:27:01,1,1,,20,45,1,1,1,ESP32_A,ws", true, {"nh3_ppm"}},
        {"2025-03-14T09:27:01,1,1,21000,20,45,1,1,1,ESP32_A,ws",
         false,
         {"nh3_15min_ppm", "nh3_15min_complete", "nh3_8h_ppm", "nh3_8h_complete"}},
    };
    for (const Case& c : cases) {
        nlohmann::json got = payload_of(c.row, c.with_exposure ? std::optional(exposure) : std::nullopt);
        for (const char* key : {"nh3_ppm", "nh3_15min_ppm", "nh3_15min_complete", "nh3_8h_ppm", "nh3_8h_complete"}) {
            const bool null_expected = std::find_if(c.null_keys.begin(), c.null_keys.end(), [&](const char* k) {
                                           return std::string(k) == key;
                                       }) != c.null_keys.end();
            EXPECT_TRUE(got.contains(key)) << c.row << " " << key;
            EXPECT_EQ(got[key].is_null(), null_expected) << c.row << " " << key;
        }
    }
}

}  // namespace
