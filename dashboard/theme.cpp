/*
 * Builds the page's component tree as plain JSON nodes and turns style objects into CSS text. The
 * tag helpers all go through element(), while chart() makes its own node with a figure and config
 * in place of children. Nothing here keeps state.
 */
#include "dashboard/theme.hpp"

namespace nh3::dashboard {

using nlohmann::json;

// Keys in extra win over those in base; a base that is not an object, such as null, counts as
// empty.
json with_style(json base, const json& extra) {
    if (!base.is_object()) base = json::object();
    if (extra.is_object()) {
        for (auto it = extra.begin(); it != extra.end(); ++it) base[it.key()] = it.value();
    }
    return base;
}

json element(std::string_view type, json children, json style) {
    json node = {{"type", std::string(type)}};
    // An empty or null style leaves the key out, whereas children is written even when null.
    if (style.is_object() && !style.empty()) node["style"] = std::move(style);
    node["children"] = std::move(children);
    return node;
}

json div(json children, json style) { return element("div", std::move(children), std::move(style)); }
json span(json children, json style) { return element("span", std::move(children), std::move(style)); }
json bold(json children, json style) { return element("b", std::move(children), std::move(style)); }

json heading(int level, json children, json style) {
    if (level < 1) level = 1;
    if (level > 6) level = 6;
    return element("h" + std::to_string(level), std::move(children), std::move(style));
}

json text(std::string_view content) { return json(std::string(content)); }

json chart(json figure, json config, json style) {
    json node = {{"type", "chart"}, {"figure", std::move(figure)}, {"config", std::move(config)}};
    if (style.is_object() && !style.empty()) node["style"] = std::move(style);
    return node;
}

json small(std::string_view label) { return div(text(label), SMALL_STYLE); }

// Each capital becomes a hyphen and its small letter, so {"fontSize": "12px"} gives
// "font-size:12px;".
std::string css_declarations(const json& style) {
    std::string out;
    if (!style.is_object()) return out;
    for (auto it = style.begin(); it != style.end(); ++it) {
        for (char c : it.key()) {
            if (c >= 'A' && c <= 'Z') {
                out += '-';
                out += static_cast<char>(c - 'A' + 'a');
            } else {
                out += c;
            }
        }
        out += ':';
        // Strings go in without JSON quotes; a number is written bare, with no unit added.
        out += it.value().is_string() ? it.value().get<std::string>() : it.value().dump();
        out += ';';
    }
    return out;
}

}  // namespace nh3::dashboard
