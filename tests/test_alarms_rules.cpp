// Alarm rules: the file's form and its refusals, how a rule's state moves over a series of values,
// and the station's job on the follower: the journal, rules edited by hand or refused, boards
// added to a rule, and states kept across a restart.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "access/calibration_store.hpp"
#include "access/exposure_state.hpp"
#include "access/follower.hpp"
#include "access/live_state.hpp"
#include "access/live_tail.hpp"
#include "alarms/alarm_state.hpp"
#include "alarms/rule_store.hpp"
#include "alarms/rules.hpp"
#include "alarms/station_alarms.hpp"
#include "core/device_id.hpp"
#include "core/live_growth.hpp"
#include "core/live_layout.hpp"
#include "tests/support/live_data.hpp"
#include "tests/support/recording_fixtures.hpp"
#include "tests/support/station.hpp"

using namespace nh3;
using namespace nh3::alarms;
using namespace nh3::testsupport;

namespace {

// Between them the four rules use the forms a rule can take: above a threshold with its own
// clearing value and a hold time, above with defaults, below with a clearing value, and silence.
// "*" and a missing "boards" both parse to an empty board list.
const char* ISSUE_RULES = R"({"rules": [
  {"name": "NH3 haut", "boards": "*", "value": "nh3_ppm", "above": 25, "clear_below": 20, "for_s": 10},
  {"name": "Exposition 15 min", "value": "nh3_stel", "above": 35},
  {"name": "Batterie faible", "value": "soc", "below": 15, "clear_above": 20},
  {"name": "Silence", "silent_for_s": 60}]})";

}  // namespace

// The text is parsed once and checked field by field, then the result is sent back through
// rules_json and parse_rules, so a field that the writer drops or renames shows up as a
// difference.
TEST(AlarmRules, TheFileFormWithItsDefaults) {
    ParsedRules p = parse_rules(ISSUE_RULES);
    ASSERT_EQ(p.error, "");
    ASSERT_EQ(p.rules.size(), 4u);
    // The order is name, boards, value, whether it fires above, firing threshold, clearing
    // threshold, hold seconds, silence seconds. An empty board list means every board.
    EXPECT_EQ(p.rules[0], (Rule{"NH3 haut", {}, "nh3_ppm", true, 25, 20, 10, 0}));
    // Without "clear_below" the clearing threshold takes the firing one, hence 35 twice, and a
    // missing "for_s" is 0.
    EXPECT_EQ(p.rules[1], (Rule{"Exposition 15 min", {}, "nh3_stel", true, 35, 35, 0, 0}));
    // A "clear_above" lands in the same field as a "clear_below"; the false before it says which
    // side is meant.
    EXPECT_EQ(p.rules[2], (Rule{"Batterie faible", {}, "soc", false, 15, 20, 0, 0}));
    EXPECT_TRUE(p.rules[3].silence());
    EXPECT_EQ(p.rules[3].silent_for_s, 60);
    // What the station writes reads back as the same rules; the first start's are the issue's.
    EXPECT_EQ(parse_rules(rules_json(p.rules).dump()).rules, p.rules);
    // The 35 passed in becomes the threshold of the nh3_stel rule. The comparison covers order and
    // names too, so a change to the default rules must be made in ISSUE_RULES as well.
    EXPECT_EQ(default_rules(35), p.rules);

    ParsedRules listed =
        parse_rules(R"({"rules": [{"name": "a", "boards": ["B1", "B2"], "value": "t_c", "below": 5}]})");
    ASSERT_EQ(listed.error, "");
    EXPECT_TRUE(listed.rules[0].watches("B2"));
    EXPECT_FALSE(listed.rules[0].watches("B3"));
}

// One bad rule refuses the whole file: in the last case the first "A" is valid on its own, yet no
// rule is returned.
TEST(AlarmRules, ABadFileIsRefusedNamingTheRuleAndTheField) {
    struct Case {
        std::string text;
        std::string message;  // a part of the refusal
    };
    // A rule is named by its "name", or by its position counted from 1 when it has none. The texts
    // compared are the French ones shown to the user, so rewording a refusal means changing them
    // here too.
    const Case cases[] = {
        {"{", "pas du JSON"},
        {R"({"rule": []})", "{\"rules\": [...]}"},
        {R"({"rules": [{"value": "soc", "below": 15}]})", "règle n° 1, champ « name »"},
        {R"({"rules": [{"name": "A", "value": "soc", "below": "x"}]})", "règle « A », champ « below »: un nombre"},
        {R"({"rules": [{"name": "A", "value": "ohms", "above": 1}]})", "règle « A », champ « value »: « ohms »"},
        {R"({"rules": [{"name": "A", "value": "soc"}]})", "règle « A », champ « above »"},
        {R"({"rules": [{"name": "A", "value": "soc", "above": 1, "below": 2}]})", "règle « A », champ « above »"},
        {R"({"rules": [{"name": "A", "value": "nh3_ppm", "above": 25, "clear_below": 30}]})",
         "règle « A », champ « clear_below »: doit être au plus"},
        {R"({"rules": [{"name": "A", "value": "soc", "below": 15, "clear_below": 10}]})",
         "règle « A », champ « clear_below »: va avec"},
        {R"({"rules": [{"name": "A", "value": "soc", "below": 15, "for_s": -1}]})", "règle « A », champ « for_s »"},
        {R"({"rules": [{"name": "A", "silent_for_s": 0}]})", "règle « A », champ « silent_for_s »"},
        {R"({"rules": [{"name": "A", "silent_for_s": 5, "above": 3}]})", "règle « A », champ « above »"},
        {R"({"rules": [{"name": "A", "boards": [], "silent_for_s": 5}]})", "règle « A », champ « boards »"},
        {R"({"rules": [{"name": "A", "silent_for_s": 5, "treshold": 1}]})",
         "règle « A », champ « treshold »: champ inconnu"},
        {R"({"rules": [{"name": "A", "silent_for_s": 5}, {"name": "A", "silent_for_s": 6}]})",
         "règle « A », champ « name »: ce nom est déjà pris"},
    };
    for (const Case& c : cases) {
        ParsedRules p = parse_rules(c.text);
        // If a text were accepted by mistake, the error would be empty, the search would find
        // nothing, and this check would fail as well.
        EXPECT_NE(p.error.find(c.message), std::string::npos) << c.text << " -> " << p.error;
        EXPECT_TRUE(p.rules.empty()) << c.text;
    }
}

// The steps of a case share one state, so each expected phase depends on the values before it.
// Change tells what this one value caused, Phase where the rule stands afterwards.
TEST(AlarmState, ValuesMoveTheStateOfARule) {
    // Between 20 and 25 nothing changes for this rule: a value there neither fires a normal alarm
    // nor ends a firing one.
    const Rule high{"haut", {}, "nh3_ppm", true, 25, 20, 0, 0};
    const Rule high_plain{"haut", {}, "nh3_ppm", true, 25, 25, 0, 0};
    // Same thresholds as the first rule, but the value must stay above 25 for 10 s before the
    // alarm fires.
    const Rule held{"haut", {}, "nh3_ppm", true, 25, 20, 10, 0};
    const Rule low{"bas", {}, "soc", false, 15, 20, 0, 0};
    // NaN is how on_value is told that a row has no value for the rule.
    const double NONE = std::nan("");
    struct Step {
        double value;
        int t_s;
        Change change;
        Phase phase;
    };
    struct Case {
        const char* name;
        Rule rule;
        std::vector<Step> steps;
    };
    // In the dip case, 24 at 6 s drops the pending alarm although it lies above the clearing value
    // of 20: the hold time needs values above 25 throughout. It restarts at 7 s, so 12 s is 5 s in
    // and 17 s fires.
    const std::vector<Case> cases = {
        {"above, hysteresis: fires above, ends only below the clearing threshold",
         high,
         {{10, 0, Change::None, Phase::Normal},
          {26, 1, Change::Fired, Phase::Firing},
          {22, 2, Change::None, Phase::Firing},
          {19, 3, Change::Ended, Phase::Cleared},
          {22, 4, Change::None, Phase::Cleared}}},
        {"above without hysteresis: the threshold itself neither fires nor ends",
         high_plain,
         {{26, 0, Change::Fired, Phase::Firing},
          {25, 1, Change::None, Phase::Firing},
          {24.9, 2, Change::Ended, Phase::Cleared}}},
        {"below with hysteresis",
         low,
         {{16, 0, Change::None, Phase::Normal},
          {14, 1, Change::Fired, Phase::Firing},
          {18, 2, Change::None, Phase::Firing},
          {21, 3, Change::Ended, Phase::Cleared}}},
        {"for_s met",
         held,
         {{30, 0, Change::None, Phase::Pending},
          {30, 5, Change::None, Phase::Pending},
          {30, 10, Change::Fired, Phase::Firing}}},
        {"for_s not met: a dip in the middle starts the time again",
         held,
         {{30, 0, Change::None, Phase::Pending},
          {24, 6, Change::None, Phase::Normal},
          {30, 7, Change::None, Phase::Pending},
          {30, 12, Change::None, Phase::Pending},
          {30, 17, Change::Fired, Phase::Firing}}},
        {"a value missing: sans valeur, and a firing alarm stays firing",
         high,
         {{NONE, 0, Change::None, Phase::NoValue},
          {10, 1, Change::None, Phase::Normal},
          {NONE, 2, Change::None, Phase::NoValue},
          {30, 3, Change::Fired, Phase::Firing},
          {NONE, 4, Change::None, Phase::Firing},
          {10, 5, Change::Ended, Phase::Cleared}}},
    };
    for (const Case& c : cases) {
        // Each case needs a fresh state, or an alarm left firing by one would hide the firing
        // expected in the next.
        AlarmState s;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            // The steps are in seconds and on_value takes microseconds, so 10 s is passed as
            // 10'000'000.
            EXPECT_EQ(on_value(s, c.rule, step.value, Micros{step.t_s} * 1'000'000), step.change)
                << c.name << " #" << i;
            EXPECT_EQ(s.phase, step.phase) << c.name << " #" << i;
        }
    }
}

// on_silence takes the seconds since the board's last row, with -1 for a board that has sent none.
// One state runs through both orders of ending and acknowledging.
TEST(AlarmState, SilenceAndAcknowledgement) {
    const Rule silence{"Silence", {}, "", true, 0, 0, 0, 60};
    AlarmState s;
    EXPECT_EQ(on_silence(s, silence, -1, 0), Change::None) << "a board that never sent";
    EXPECT_EQ(s.phase, Phase::NoValue);
    EXPECT_EQ(on_silence(s, silence, 59, 0), Change::None);
    EXPECT_EQ(s.phase, Phase::Normal);
    // Silence fires on reaching its limit, 60 of 60, whereas a value equal to its threshold does
    // not fire.
    EXPECT_EQ(on_silence(s, silence, 60, 0), Change::Fired);
    EXPECT_EQ(s.value, 60);
    EXPECT_EQ(on_silence(s, silence, 61, 0), Change::None);
    // Acknowledged while firing: still shown until it ends, then gone.
    EXPECT_EQ(acknowledge(s), Change::Acknowledged);
    // A second acknowledgement reports no change, so a caller can tell that there was nothing left
    // to do.
    EXPECT_EQ(acknowledge(s), Change::None);
    EXPECT_TRUE(shown(s));
    // A row has just come in. As the alarm was already acknowledged, it goes straight to Normal
    // and skips Cleared.
    EXPECT_EQ(on_silence(s, silence, 0, 0), Change::Ended);
    EXPECT_EQ(s.phase, Phase::Normal);
    EXPECT_FALSE(shown(s));
    // Ended first: shown until acknowledged.
    EXPECT_EQ(on_silence(s, silence, 70, 0), Change::Fired);
    EXPECT_EQ(on_silence(s, silence, 0, 0), Change::Ended);
    EXPECT_TRUE(shown(s));
    EXPECT_EQ(acknowledge(s), Change::Acknowledged);
    EXPECT_EQ(s.phase, Phase::Normal);
    EXPECT_FALSE(shown(s));
}

namespace {

// The follower, the exposure job and the alarms over a data folder of the test's own.
struct AlarmJob : ::testing::Test {
    // As a member it is built before SetUp and destroyed after TearDown, so the jobs are stopped
    // while the folder object still exists.
    OwnDataDir data;
    // The live states and exposures live outside the fixture and would carry over from the test
    // before. start_alarms is left to each test, which may first need to write its rules file.
    void SetUp() override {
        access::forget_live_states();
        access::forget_exposures();
        access::load_calibration_file();
        access::start_follower();
        access::start_exposure();
    }
    // The jobs are stopped in the reverse order of their start, the alarms first.
    void TearDown() override {
        stop_alarms();
        access::stop_exposure();
        access::stop_follower();
        access::forget_live_states();
    }
    // With the rename, a job reading at that moment finds either the old text or the new one, not
    // a half-written file.
    void write_rules_file(const std::string& text) {
        // A new file renamed over the old, as an editor saves it.
        write_file(data.path() / "alarms.json.new", text);
        std::filesystem::rename(data.path() / "alarms.json.new", data.path() / "alarms.json");
    }
    // Adds one row per charge value to the board's live file in a single write, then announces the
    // growth so that the rows are taken up.
    void append(const std::string& id, const std::vector<std::string>& socs) {
        const auto path = *core::live_file_path(id);
        std::string text;
        // This test must come before the stream below is opened, since opening for append creates
        // the file and the header would then be missed.
        if (!std::filesystem::exists(path)) text = std::string(core::LIVE_HEADER) + "\n";
        for (const std::string& soc : socs) {
            LiveRow r;
            r.t_pc = local_time_text(std::chrono::system_clock::now(), 'T');
            r.ts_ms = std::to_string(++ts);
            r.soc = soc;
            text += live_line(r, id);
        }
        // The stream is a temporary, closed at the end of this statement, so the rows are in the
        // file before the next line announces them.
        std::ofstream(path, std::ios::app) << text;
        core::live_file_grew(core::live_file_name(id));
    }
    std::vector<std::string> journal_states() const {
        std::vector<std::string> out;
        std::ifstream in(data.path() / "alarms.csv");
        std::string line;
        // Skips the header line.
        std::getline(in, line);
        while (std::getline(in, line)) {
            // t_pc,deviceId,rule,state,value: the time varies, the rest is checked.
            out.push_back(line.substr(line.find(',') + 1));
        }
        return out;
    }
    // Static, so that the lambdas given to wait_until can call it without capturing the fixture. A
    // rule that is not listed for the board also gives NoValue, so waiting for that phase would
    // prove nothing.
    static Phase phase(const std::string& board, const std::string& rule) {
        for (const ListedAlarm& a : board_alarms(board)) {
            if (a.rule == rule) return a.state.phase;
        }
        return Phase::NoValue;
    }
    // Shared by all boards of a test, so every row gets a higher ts_ms than the one before.
    long long ts = 0;
};

const char* LOW_BATTERY =
    R"({"rules": [{"name": "Batterie", "boards": ["B1"], "value": "soc", "below": 15, "clear_above": 20}]})";

}  // namespace

TEST_F(AlarmJob, FirstStartWritesTheDefaultRules) {
    start_alarms();
    ParsedRules p = parse_rules(read_file(data.path() / "alarms.json"));
    EXPECT_EQ(p.error, "");
    // The threshold comes from the settings in force, not from the 35 written in ISSUE_RULES.
    EXPECT_EQ(p.rules, default_rules(core::settings().NH3_STEL_PPM));
}

TEST_F(AlarmJob, RowsFireEndAndAcknowledgeThroughTheJournal) {
    write_rules_file(LOW_BATTERY);
    start_alarms();
    append("B1", {"50"});
    // Rows are taken up in the background, so each step waits for its phase before the next row is
    // written.
    ASSERT_TRUE(wait_until([] { return phase("B1", "Batterie") == Phase::Normal; }));
    append("B1", {"12"});
    ASSERT_TRUE(wait_until([] { return phase("B1", "Batterie") == Phase::Firing; }));
    ASSERT_EQ(shown_alarms().size(), 1u);
    EXPECT_EQ(shown_alarms()[0].unit, "%");

    // A restart keeps it firing and does not fire it again.
    stop_alarms();
    start_alarms();
    // Checked without waiting: start_alarms must have restored the state by the time it returns.
    EXPECT_EQ(phase("B1", "Batterie"), Phase::Firing);
    // Still below 15 while firing, so it must add no second "firing" line to the journal. The 22
    // that follows passes 20 and ends the alarm.
    append("B1", {"11"});
    append("B1", {"22"});
    ASSERT_TRUE(wait_until([] { return phase("B1", "Batterie") == Phase::Cleared; }));
    EXPECT_EQ(acknowledge_alarm("B1", "Batterie"), "");
    // An empty text means done; the second try has nothing to acknowledge and gets a reason.
    EXPECT_NE(acknowledge_alarm("B1", "Batterie"), "");
    EXPECT_TRUE(shown_alarms().empty());
    EXPECT_EQ(journal_states(), (std::vector<std::string>{"B1,Batterie,firing,12", "B1,Batterie,cleared,22",
                                                          "B1,Batterie,acknowledged,22"}));
}

TEST_F(AlarmJob, HandEditsAreTakenUpAndBadFilesRefused) {
    write_rules_file(LOW_BATTERY);
    start_alarms();
    append("B1", {"10"});
    append("B2", {"10"});
    ASSERT_TRUE(wait_until([] { return phase("B1", "Batterie") == Phase::Firing; }));
    EXPECT_TRUE(board_alarms("B2").empty()) << "B2 is not on the rule's list";

    // The rule edited while firing: its state stays (same name, same board); B2 added to it.
    write_rules_file(
        R"({"rules": [{"name": "Batterie", "boards": ["B1", "B2"], "value": "soc", "below": 12, "clear_above": 30}]})");
    // The longer board list is the sign that the edited file is in force; B2's row must not be
    // sent before that.
    ASSERT_TRUE(wait_until([] { return current_rules()->rules.at(0).boards.size() == 2; }));
    append("B2", {"5"});
    ASSERT_TRUE(wait_until([] { return phase("B2", "Batterie") == Phase::Firing; }));
    EXPECT_EQ(phase("B1", "Batterie"), Phase::Firing);
    append("B1", {"25"});  // above the old clearing threshold, below the new one

    // A bad file: refused, the last good rules stay.
    write_rules_file(R"({"rules": [{"name": "Batterie", "value": "soc", "below": "douze"}]})");
    append("B1", {"31"});
    // If the bad file had emptied the rules, phase would give NoValue and this wait would fail.
    ASSERT_TRUE(wait_until([] { return phase("B1", "Batterie") == Phase::Cleared; }));
    EXPECT_EQ(current_rules()->rules.at(0).clear, 30);
    // No line carries 25, which shows that the clearing value of 30 was in force when that row
    // came.
    EXPECT_EQ(journal_states(),
              (std::vector<std::string>{"B1,Batterie,firing,10", "B2,Batterie,firing,5", "B1,Batterie,cleared,31"}));
}
