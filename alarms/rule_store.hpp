#pragma once
// The alarm rules as the station keeps them: `alarms.json` in the data folder is the one truth.
// Written with the default rules at the first start; read again within a second of a change made
// by hand; a file that is refused leaves the last good rules in force, with a log line naming the
// rule and the field. Changes from the page are written to the file whole (new file, renamed).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "alarms/rules.hpp"

namespace nh3::alarms {

struct RuleSet {
    std::vector<Rule> rules;
    std::uint64_t version = 0;  // rises with every change taken up
};
using RulesPtr = std::shared_ptr<const RuleSet>;

std::filesystem::path rules_file_path();

// Reads the file now, writing the default rules first when there is none (at start, and in tests
// after pointing the data folder elsewhere).
void load_rules_file();

// The rules in force; looks at the file (one stat) at most every half second.
RulesPtr current_rules();

// Replaces the rules with those of `text` (the file's form). Empty on success, else why nothing
// changed.
std::string write_rules(std::string_view text);

}  // namespace nh3::alarms
