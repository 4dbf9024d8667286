#pragma once
// Alarm rules as the operator writes them in `alarms.json`: a threshold on a value of a board's
// rows (any measurement column, NH3 in ppm, or an exposure average) held for a time, with a lower
// (or upper) threshold to clear; or a board that sends nothing for a time.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace nh3::alarms {

// The values a rule may watch besides the measurement columns.
inline constexpr std::string_view NH3_PPM = "nh3_ppm";
inline constexpr std::string_view NH3_STEL = "nh3_stel";  // average over 15 minutes
inline constexpr std::string_view NH3_TWA = "nh3_twa";    // average over 8 hours

struct Rule {
    std::string name;
    std::vector<std::string> boards;  // empty: every board ("*")
    std::string value;                // empty for a silence rule
    bool above = true;                // fires above `threshold` (else below)
    double threshold = 0;
    double clear = 0;  // clears below it (above: at or above it for a "below" rule)
    double for_s = 0;
    double silent_for_s = 0;  // > 0: a silence rule

    bool silence() const { return silent_for_s > 0; }
    bool watches(std::string_view board) const;
    bool operator==(const Rule&) const = default;
};

struct ParsedRules {
    std::vector<Rule> rules;
    std::string error;  // empty when the text was taken; else which rule and field, and why
};

ParsedRules parse_rules(std::string_view text);
nlohmann::json rules_json(const std::vector<Rule>& rules);

// The rules written at the first start: NH3 above 25 ppm, the 15-minute exposure above its limit,
// a low battery, and a board silent for a minute.
std::vector<Rule> default_rules(double stel_limit_ppm);

// The unit shown after a watched value ("ppm", "%", ...), empty when it has none.
std::string_view unit_of(std::string_view value);

}  // namespace nh3::alarms
