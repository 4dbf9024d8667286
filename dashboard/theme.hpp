#pragma once
// The page's theme (palette, chart colour cycle, card and button styles) and the helpers that
// make component trees: what handlers answer for content areas, and what the page is built of.
//
// A component tree is JSON: a text, a number, a list of trees, or
// {"type": "div", "style": {...}, "children": ...}; charts are
// {"type": "chart", "figure": {...}, "config": {...}}. Style keys are CSS properties in
// camelCase ("borderRadius"), as the page applies them to element.style.
#include <array>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nh3::dashboard {

inline constexpr std::string_view BG = "#0a0f1a";
inline constexpr std::string_view PANEL = "#0e1624";
inline constexpr std::string_view BORDER = "#1e2a3d";
inline constexpr std::string_view TEXT = "#e8edf4";
inline constexpr std::string_view MUTED = "#98a6bd";
inline constexpr std::string_view ACCENT = "#4cc9f0";
inline constexpr std::string_view ACCENT_2 = "#ff7a59";

// Series colour cycle of the charts.
inline constexpr std::array<std::string_view, 10> COLORWAY = {
    "#4cc9f0", "#f72585", "#4361ee", "#f59e0b", "#2a9d8f", "#e92e3d", "#b5179e", "#43aa8b", "#ff6d00", "#3a86ff",
};

inline constexpr std::string_view FONT_STACK = "Inter,system-ui,Segoe UI,Roboto,Helvetica,Arial";

// Every card of the page; give each its own minimum width with `with_style`.
inline const nlohmann::json CARD = {
    {"background", PANEL},    {"border", "1px solid " + std::string(BORDER)}, {"borderRadius", "14px"},
    {"padding", "12px 14px"}, {"boxShadow", "0 2px 6px rgba(0,0,0,.35)"},     {"color", TEXT},
};

// Every button of the page.
inline const nlohmann::json BTN = {
    {"background", "#152338"}, {"border", "1px solid " + std::string(BORDER)},
    {"color", TEXT},           {"padding", "6px 10px"},
    {"borderRadius", "10px"},  {"cursor", "pointer"},
};

// Style of the card titles made by `small`.
inline const nlohmann::json SMALL_STYLE = {
    {"fontSize", "12px"},
    {"color", MUTED},
    {"marginBottom", "6px"},
};

// A style with some values added or replaced: with_style(CARD, {{"minWidth", "260px"}}).
nlohmann::json with_style(nlohmann::json base, const nlohmann::json& extra);

// An element of the given type ("div", "span", "b", "h3", "code", ...).
nlohmann::json element(std::string_view type, nlohmann::json children, nlohmann::json style = nlohmann::json::object());
nlohmann::json div(nlohmann::json children, nlohmann::json style = nlohmann::json::object());
nlohmann::json span(nlohmann::json children, nlohmann::json style = nlohmann::json::object());
nlohmann::json bold(nlohmann::json children, nlohmann::json style = nlohmann::json::object());
// Level 1 to 6.
nlohmann::json heading(int level, nlohmann::json children, nlohmann::json style = nlohmann::json::object());
// Plain text as a tree (a JSON string).
nlohmann::json text(std::string_view content);
// A chart area: a figure ({"data": [...], "layout": {...}}) and the chart tool-bar settings.
nlohmann::json chart(nlohmann::json figure, nlohmann::json config = nlohmann::json::object(),
                     nlohmann::json style = nlohmann::json::object());

// A card title: the label in the style SMALL_STYLE.
nlohmann::json small(std::string_view label);

// CSS declarations of a style object ("border-radius:14px;...").
std::string css_declarations(const nlohmann::json& style);

}  // namespace nh3::dashboard
