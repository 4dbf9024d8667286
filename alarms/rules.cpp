/*
 * Converts alarm rules between their JSON text and Rule values, and checks them on the way in.
 * parse_rules handles the document and the uniqueness of names, and hands each entry to
 * parse_rule, which throws a Refusal at the first fault it finds; parse_rules turns that into the
 * error text. rules_json writes the same form back, leaving out fields that hold their default, so
 * parsing its output gives equal rules again. default_rules and unit_of supply the starting rules
 * and the units for display.
 */
#include "alarms/rules.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "core/live_layout.hpp"

namespace nh3::alarms {

namespace {

using nlohmann::json;

const std::set<std::string, std::less<>> KNOWN_FIELDS = {"name",        "boards",      "value", "above",       "below",
                                                         "clear_below", "clear_above", "for_s", "silent_for_s"};

// ts_ms is a number column too, but it is refused as a value to watch.
bool watchable(std::string_view value) {
    return value == NH3_PPM || value == NH3_STEL || value == NH3_TWA ||
           (core::is_number_column(value) && value != "ts_ms");
}

// A rule's name in messages: its own when it has one, else its place.
std::string rule_label(const json& r, std::size_t index) {
    // Runs before parse_rule has checked anything, so it must cope with an entry that is no object
    // or has no usable name. Places count from 1: the entry at index 0 is « n° 1 ».
    if (r.is_object() && r.contains("name") && r["name"].is_string() && !r["name"].get<std::string>().empty()) {
        return "« " + r["name"].get<std::string>() + " »";
    }
    return "n° " + std::to_string(index + 1);
}

// Carries the message from any depth of parse_rule to the catch in parse_rules; it is not a
// std::exception, so a handler for those would miss it.
struct Refusal {
    std::string message;
};

double number_field(const json& r, const char* field, const std::string& label) {
    const json& v = r.at(field);
    if (!v.is_number()) throw Refusal{"règle " + label + ", champ « " + field + " »: un nombre est attendu"};
    const double d = v.get<double>();
    if (!std::isfinite(d)) throw Refusal{"règle " + label + ", champ « " + field + " »: un nombre fini est attendu"};
    return d;
}

Rule parse_rule(const json& r, std::size_t index) {
    const std::string label = rule_label(r, index);
    if (!r.is_object()) throw Refusal{"règle " + label + ": un objet est attendu"};
    // An unknown key refuses the rule instead of being skipped: a misspelt "for_s" would otherwise
    // leave a rule that fires without waiting.
    for (const auto& [key, _] : r.items()) {
        if (!KNOWN_FIELDS.contains(key)) throw Refusal{"règle " + label + ", champ « " + key + " »: champ inconnu"};
    }
    Rule rule;
    if (!r.contains("name") || !r["name"].is_string() || r["name"].get<std::string>().empty()) {
        throw Refusal{"règle " + label + ", champ « name »: un nom non vide est attendu"};
    }
    rule.name = r["name"].get<std::string>();
    if (r.contains("boards")) {
        const json& b = r["boards"];
        // "*" and a missing field both leave rule.boards empty, which watches() reads as every
        // board. An empty list is refused below, as it would otherwise come to mean all boards.
        if (b.is_string() && b.get<std::string>() == "*") {
            // every board
        } else if (b.is_array() && !b.empty() &&
                   std::all_of(b.begin(), b.end(), [](const json& id) { return id.is_string() && !id.empty(); })) {
            for (const json& id : b) rule.boards.push_back(id.get<std::string>());
        } else {
            throw Refusal{"règle " + label + ", champ « boards »: \"*\" ou une liste d'identifiants est attendu"};
        }
    }
    if (r.contains("silent_for_s")) {
        rule.silent_for_s = number_field(r, "silent_for_s", label);
        // Zero must be refused, because silence() tells the two kinds of rule apart by
        // silent_for_s > 0.
        if (rule.silent_for_s <= 0) {
            throw Refusal{"règle " + label + ", champ « silent_for_s »: une durée positive est attendue"};
        }
        // The presence of silent_for_s decides the kind, so a threshold field beside it is an
        // error and not a second condition.
        for (const char* other : {"value", "above", "below", "clear_below", "clear_above", "for_s"}) {
            if (r.contains(other)) {
                throw Refusal{"règle " + label + ", champ « " + other + " »: sans objet pour une règle de silence"};
            }
        }
        return rule;
    }
    if (!r.contains("value") || !r["value"].is_string()) {
        throw Refusal{"règle " + label + ", champ « value »: une valeur à surveiller est attendue"};
    }
    rule.value = r["value"].get<std::string>();
    if (!watchable(rule.value)) {
        throw Refusal{"règle " + label + ", champ « value »: « " + rule.value + " » n'est pas une mesure"};
    }
    const bool above = r.contains("above"), below = r.contains("below");
    // Equal flags mean both fields are there or neither is; a rule has exactly one direction.
    if (above == below) throw Refusal{"règle " + label + ", champ « above »: « above » ou « below » est attendu"};
    rule.above = above;
    rule.threshold = number_field(r, above ? "above" : "below", label);
    // Without a clearing field the alarm ends as soon as the value is back past the threshold
    // itself; a value equal to it neither fires nor ends it.
    rule.clear = rule.threshold;
    const char* clear_field = above ? "clear_below" : "clear_above";
    const char* wrong_clear = above ? "clear_above" : "clear_below";
    if (r.contains(wrong_clear)) {
        throw Refusal{"règle " + label + ", champ « " + wrong_clear + " »: va avec « " + (above ? "below" : "above") +
                      " »"};
    }
    if (r.contains(clear_field)) {
        rule.clear = number_field(r, clear_field, label);
        // The clearing threshold must lie on the quiet side: at most 25 for "above" 25, at least
        // 15 for "below" 15. On the other side, one value could both meet the condition and clear
        // it.
        if (above ? rule.clear > rule.threshold : rule.clear < rule.threshold) {
            throw Refusal{"règle " + label + ", champ « " + clear_field + " »: doit être " +
                          (above ? "au plus" : "au moins") + " le seuil"};
        }
    }
    if (r.contains("for_s")) {
        rule.for_s = number_field(r, "for_s", label);
        if (rule.for_s < 0) throw Refusal{"règle " + label + ", champ « for_s »: une durée positive est attendue"};
    }
    return rule;
}

}  // namespace

bool Rule::watches(std::string_view board) const {
    return boards.empty() || std::find(boards.begin(), boards.end(), board) != boards.end();
}

ParsedRules parse_rules(std::string_view text) {
    ParsedRules out;
    // The false turns exceptions off, so malformed text comes back as a discarded value.
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded()) {
        out.error = "le texte n'est pas du JSON";
        return out;
    }
    if (!doc.is_object() || !doc.contains("rules") || !doc["rules"].is_array()) {
        out.error = "un objet {\"rules\": [...]} est attendu";
        return out;
    }
    try {
        std::set<std::string> names;
        for (std::size_t i = 0; i < doc["rules"].size(); ++i) {
            Rule rule = parse_rule(doc["rules"][i], i);
            // Names must differ within the document; the comparison is exact, so case and spaces
            // count.
            if (!names.insert(rule.name).second) {
                throw Refusal{"règle « " + rule.name + " », champ « name »: ce nom est déjà pris"};
            }
            out.rules.push_back(std::move(rule));
        }
    } catch (const Refusal& r) {
        // All or nothing: the rules read before the faulty one are dropped, so a caller never gets
        // half a list.
        out.rules.clear();
        out.error = r.message;
    }
    return out;
}

json rules_json(const std::vector<Rule>& rules) {
    json list = json::array();
    for (const Rule& r : rules) {
        json o = json::object();
        o["name"] = r.name;
        // An empty list is left out, as parse_rule would refuse it; the missing field reads back
        // as every board.
        if (!r.boards.empty()) o["boards"] = r.boards;
        if (r.silence()) {
            o["silent_for_s"] = r.silent_for_s;
        } else {
            o["value"] = r.value;
            o[r.above ? "above" : "below"] = r.threshold;
            // Left out when equal to the threshold, which is the value parse_rule gives it in that
            // case. For the default NH3 rule, 25 and 20 differ, so "clear_below" is written.
            if (r.clear != r.threshold) o[r.above ? "clear_below" : "clear_above"] = r.clear;
            if (r.for_s > 0) o["for_s"] = r.for_s;
        }
        list.push_back(std::move(o));
    }
    return json{{"rules", list}};
}

// The values follow the order of Rule's fields: name, boards, value, above, threshold, clear,
// for_s, silent_for_s. A field added or moved in Rule shifts them. The battery rule thus fires
// below 15 and ends above 20.
std::vector<Rule> default_rules(double stel_limit_ppm) {
    Rule high{"NH3 haut", {}, std::string(NH3_PPM), true, 25, 20, 10, 0};
    Rule stel{"Exposition 15 min", {}, std::string(NH3_STEL), true, stel_limit_ppm, stel_limit_ppm, 0, 0};
    Rule battery{"Batterie faible", {}, "soc", false, 15, 20, 0, 0};
    Rule silence{"Silence", {}, "", true, 0, 0, 0, 60};
    return {high, stel, battery, silence};
}

// Columns are matched by exact name; a new measurement column shows no unit until it is added
// here.
std::string_view unit_of(std::string_view value) {
    if (value == NH3_PPM || value == NH3_STEL || value == NH3_TWA) return "ppm";
    if (value == "soc" || value == "rh_pct") return "%";
    if (value == "t_c") return "°C";
    if (value == "r2_ohm") return "Ω";
    if (value == "freq_hz") return "Hz";
    if (value == "p_hpa") return "hPa";
    if (value == "vbat") return "V";
    return "";
}

}  // namespace nh3::alarms
