#pragma once
// The page, built once at start-up with its start-up values: the layout as a component tree,
// the HTML that carries it, and the theme's style sheet.
#include <string>

#include <nlohmann/json.hpp>

namespace nh3::dashboard {

struct BuiltPage {
    nlohmann::json layout;  // component tree of the whole page, with start-up values
    std::string html;
    std::string html_gz;
    std::string theme_css;
    std::string theme_css_gz;
};

// Registers the handlers and builds the page with its start-up values (device list, broker line,
// folders). Called once, before the listeners start.
void build_page();

// The page as build_page() made it (empty before).
const BuiltPage& built_page();

// The page's component tree with the given start-up values.
nlohmann::json page_layout(const std::string& data_dir, const std::string& records_dir,
                           const std::vector<std::string>& devices, const std::string& broker_line);

// Theme colours as CSS variables, and the page-wide rules, generated from theme.hpp.
std::string theme_css();

// JSON text that is safe inside an HTML <script> element: "<", ">" and "&" are escaped.
std::string json_for_script(const nlohmann::json& value);

}  // namespace nh3::dashboard
