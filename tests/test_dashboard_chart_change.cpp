// A page that keeps its charts between ticks and applies only the change must end every tick with
// the charts of the whole answer of that tick, point for point, whatever happens between ticks.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/device_id.hpp"
#include "dashboard/handlers.hpp"
#include "dashboard/render_tab.hpp"
#include "tests/support/chart_page.hpp"
#include "tests/support/live_data.hpp"
#include "tests/support/station.hpp"

using namespace nh3;

namespace {

using nlohmann::json;

using testsupport::ChartPage;

enum class Kind { Whole, Change };

// Equal arrays, or a failure that names the first point that differs.
void same_points(const json& held, const json& whole, const char* axis, std::size_t chart, std::size_t trace) {
    if (held == whole) return;
    std::size_t i = 0;
    while (i < held.size() && i < whole.size() && held[i] == whole[i]) ++i;
    ADD_FAILURE() << axis << " of chart " << chart << " trace " << trace << ": " << held.size() << " points held, "
                  << whole.size() << " in the whole answer, first difference at " << i << ": "
                  << (i < held.size() ? held[i].dump() : "-") << " held, "
                  << (i < whole.size() ? whole[i].dump() : "-");
}

class ChartChange : public ::testing::Test {
protected:
    void SetUp() override {
        now_ = std::chrono::system_clock::from_time_t(std::time(nullptr));
        clock_.emplace([this] { return now_; });
        dashboard::register_render_tab();
    }

    std::string pc_text(core::TimePoint t) const {
        std::tm tm = core::local_tm(t);
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
        return buf;
    }

    // Two readings in the current second, with slowly moving values and now and then a missing one.
    void readings(int count = 2) {
        std::string text;
        for (int k = 0; k < count; ++k) {
            const double i = static_cast<double>(serial_);
            const int k7 = static_cast<int>(serial_ % 7), k9 = static_cast<int>(serial_ % 9);
            char t_c[16] = "";  // now and then a missing temperature
            if (serial_ % 37 != 5) std::snprintf(t_c, sizeof t_c, "%.2f", 21 + static_cast<int>(serial_ % 13) * 0.25);
            char row[256];
            std::snprintf(row, sizeof row, "%s,%lld,%.1f,%.2f,%s,%.1f,%.2f,%.3f,%d,%s,ws\n", pc_text(now_).c_str(),
                          device_ms_, 10500 + 40 * std::sin(i / 30), 39000 + 700 * std::sin(i / 11) + k7, t_c,
                          45 + k9 * 0.5, 1012.5 + std::sin(i / 50), 4.1 - i * 1e-5,
                          90 - static_cast<int>(serial_ / 400), board_.c_str());
            text += row;
            device_ms_ += 500;
            ++serial_;
        }
        std::ofstream(*core::live_file_path(board_), std::ios::app) << text;
    }

    // A board that has streamed at 2 Hz for `seconds` up to now.
    void history(int seconds) {
        std::ofstream(*core::live_file_path(board_))
            << "t_pc,ts_ms,freq_hz,r2_ohm,t_c,rh_pct,p_hpa,vbat,soc,deviceId,src\n";
        const core::TimePoint end = now_;
        for (int s = seconds; s > 0; --s) {
            now_ = end - std::chrono::seconds(s);
            readings();
        }
        now_ = end;
    }

    json call(const json& held) const {
        json inputs = {{"tabs.value", board_},      {"devs.value", {board_}},        {"smooth.value", smooth_},
                       {"win_min.value", minutes_}, {"clear_after_ts.data", clear_}, {"tick.n_intervals", 1},
                       {"chart_rev.data", held}};
        dashboard::HandlerAnswer a = dashboard::answer_handler_call("render_tab", json{{"inputs", inputs}}.dump());
        EXPECT_EQ(a.status, 200) << a.body;
        return json::parse(a.body).at("outputs");
    }

    // One tick: the page's call, applied, then compared with the whole answer of the same moment.
    Kind tick(ChartPage& page) {
        Kind kind = Kind::Whole;
        try {
            kind = page.take(call(page.held())) ? Kind::Change : Kind::Whole;
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        json whole = call(json::object());
        EXPECT_FALSE(whole.contains("tab-content.change"));
        auto expected = ChartPage::charts_of(whole);
        EXPECT_EQ(page.charts.size(), expected.size());
        for (std::size_t c = 0; c < std::min(page.charts.size(), expected.size()); ++c) {
            EXPECT_EQ(page.charts[c].size(), expected[c].size()) << "chart " << c;
            for (std::size_t t = 0; t < std::min(page.charts[c].size(), expected[c].size()); ++t) {
                same_points(page.charts[c][t].first, expected[c][t].first, "x", c, t);
                same_points(page.charts[c][t].second, expected[c][t].second, "y", c, t);
            }
        }
        EXPECT_EQ(page.rev, whole.at("chart_rev.data"));
        return kind;
    }

    testsupport::OwnDataDir dir_;
    core::TimePoint now_;
    std::optional<core::ClockOverride> clock_;
    long long device_ms_ = 100'000;
    long long serial_ = 0;
    long long smooth_ = 1;
    long long minutes_ = 5;
    json clear_ = nullptr;
    std::string board_ = "CH_A";
};

TEST_F(ChartChange, SixtyTicksOfChangesEqualTheWholeAnswers) {
    struct Case {
        long long smooth;
        long long minutes;
        int history_s;  // before the first tick
    };
    // 5 minutes: 600 rows, every row shown, one leaving the window each tick; 30 minutes: 3,600
    // rows cut by a stride; a board younger than its window and than its smoothing.
    const Case cases[] = {{1, 5, 400}, {5, 5, 400}, {20, 5, 400}, {5, 30, 1900}, {20, 30, 1900}, {20, 5, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE("smoothing " + std::to_string(c.smooth) + ", " + std::to_string(c.minutes) + " min");
        smooth_ = c.smooth;
        minutes_ = c.minutes;
        board_ = "CH_" + std::to_string(&c - cases);
        history(c.history_s);
        ChartPage page;
        EXPECT_EQ(tick(page), Kind::Whole);
        for (int k = 0; k < 60; ++k) {
            now_ += std::chrono::seconds(1);
            readings();
            EXPECT_EQ(tick(page), Kind::Change) << "tick " << k;
            if (HasFailure()) return;
        }
        EXPECT_GT(page.charts[0][0].first.size(), 100U);
    }
}

TEST_F(ChartChange, EventsBetweenTicksKeepThePageEqualToTheWholeAnswer) {
    smooth_ = 5;
    history(400);
    ChartPage page;
    EXPECT_EQ(tick(page), Kind::Whole);
    auto steady = [&](int ticks, Kind kind) {
        for (int k = 0; k < ticks; ++k) {
            now_ += std::chrono::seconds(1);
            readings();
            EXPECT_EQ(tick(page), kind) << "tick " << k;
        }
    };
    steady(3, Kind::Change);

    // A pause of 90 s: the line breaks before the next reading, and keeps its break as the window
    // moves on.
    now_ += std::chrono::seconds(90);
    readings();
    tick(page);
    steady(5, Kind::Change);

    // The board's clock starts again: its device times go back, and its readings still show.
    device_ms_ = 1000;
    steady(5, Kind::Change);

    // "Vider la vue" (a device-time mark, as earlier pages hold it): the whole charts, then changes.
    clear_ = device_ms_ - 1;
    now_ += std::chrono::seconds(1);
    readings();
    EXPECT_EQ(tick(page), Kind::Whole);
    steady(3, Kind::Change);
    clear_ = nullptr;
    steady(1, Kind::Whole);

    // A new window, a new smoothing: the whole charts.
    minutes_ = 10;
    steady(1, Kind::Whole);
    smooth_ = 20;
    steady(1, Kind::Whole);
    steady(2, Kind::Change);
    minutes_ = 5;
    steady(1, Kind::Whole);
    steady(2, Kind::Change);

    // The station's clock set back: the window starts earlier and rows come back at its start.
    now_ -= std::chrono::seconds(30);
    EXPECT_EQ(tick(page), Kind::Whole);
    now_ += std::chrono::seconds(31);
    steady(3, Kind::Change);

    // Ticks without a new reading, and a page that lost what it held.
    EXPECT_EQ(tick(page), Kind::Change);
    page.rev = json::object();
    EXPECT_EQ(tick(page), Kind::Whole);
    // A page whose charts differ from its revision (a last point changed under it).
    page.charts[1][0].second.back() = 1.5;
    now_ += std::chrono::seconds(1);
    readings();
    EXPECT_EQ(tick(page), Kind::Whole);
}

TEST_F(ChartChange, PagesThatKeepNothingGetTheAnswerAsBefore) {
    history(30);
    json inputs = {{"tabs.value", board_}, {"devs.value", {board_}}, {"smooth.value", 1}, {"win_min.value", 5}};
    json old = dashboard::render_tab(inputs);
    EXPECT_FALSE(old.contains("chart_rev.data"));
    // Times as texts, as before.
    EXPECT_TRUE(old["tab-content.children"]["children"][0]["figure"]["data"][0]["x"][0].is_string());
    inputs["chart_rev.data"] = json::object();
    json kept = dashboard::render_tab(inputs);
    EXPECT_TRUE(kept["tab-content.children"]["children"][0]["figure"]["data"][0]["x"][0].is_number());
    EXPECT_EQ(kept["tab-content.children"]["children"][0]["figure"]["layout"]["xaxis"]["type"], "date");
    // The same points otherwise.
    EXPECT_EQ(kept["tab-content.children"]["children"][0]["figure"]["data"][0]["y"],
              old["tab-content.children"]["children"][0]["figure"]["data"][0]["y"]);
    // Overview and windows drawn from buckets: whole, and the page holds nothing to add to.
    for (json other : {json{{"tabs.value", "overview"}}, json{{"win_min.value", 720}}}) {
        json in = inputs;
        in.update(other);
        json answer = dashboard::render_tab(in);
        EXPECT_TRUE(answer.contains("tab-content.children"));
        EXPECT_EQ(answer["chart_rev.data"], json::object());
    }
}

}  // namespace
