/*
 * Builds the dashboard page once and keeps it in memory for the HTTP door. build_page() registers
 * the handlers, describes the page as a JSON tree of components, writes that tree with the
 * start-up values into the HTML template, and stores the result plain and compressed. Requests
 * then only read the stored page through built_page(), so the build has to finish before serving
 * starts.
 */
#include "dashboard/page.hpp"

#include <cstdint>

#include "access/catalogue.hpp"
#include "core/link_state.hpp"
#include "core/settings.hpp"
#include "dashboard/assets.hpp"
#include "dashboard/handlers.hpp"
#include "dashboard/theme.hpp"
#include "dashboard/view_controls.hpp"

namespace nh3::dashboard {

using nlohmann::json;

namespace {

// Written by build_page() and read without a lock. Responses hold views into these strings, so
// building again while one is being sent would pull the bytes from under it.
BuiltPage PAGE;

// Works on its own copy of the node and returns it, so it can wrap the result of div() directly.
json with_id(json node, std::string_view id) {
    node["id"] = std::string(id);
    return node;
}

json button(std::string_view id, std::string_view label, const json& extra_style) {
    return {{"type", "button"},
            {"id", std::string(id)},
            {"children", std::string(label)},
            {"style", with_style(BTN, extra_style)}};
}

// The title comes first, then the parts of `body`, which must be an array: each element becomes a
// direct child of the card.
json card(std::string_view title, std::string_view min_width, json body) {
    json children = json::array({small(title)});
    for (auto& part : body) children.push_back(std::move(part));
    return div(std::move(children), with_style(CARD, {{"minWidth", std::string(min_width)}}));
}

// `marks` is an array of [value, label] pairs. The steps are even from min to max unless the
// caller adds a "range", as the window slider does.
json slider(std::string_view id, int min, int max, int step, int value, json marks, bool tooltip) {
    return {{"type", "slider"}, {"id", std::string(id)}, {"min", min},     {"max", max},
            {"step", step},     {"value", value},        {"marks", marks}, {"tooltip", tooltip}};
}

json store(std::string_view id, json data) { return {{"type", "store"}, {"id", std::string(id)}, {"data", data}}; }

// Each character is replaced in a single pass, so the "&" of a fresh "&lt;" is not escaped again.
// Single quotes stay as they are, so the result suits text and double-quoted attributes only.
std::string html_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// The search resumes behind the inserted text, so a replacement that contains `from` does not
// loop. `from` must not be empty, as an empty text is found at every position.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// FNV-1a, enough to tell two builds' style sheets apart in an address.
std::string short_hash(std::string_view bytes) {
    // The arithmetic relies on unsigned wrap-around at 64 bits. The cast below gives the same hash
    // whether char is signed or not.
    std::uint64_t h = 1469598103934665603ULL;
    for (char c : bytes) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ULL;
    }
    static const char* digits = "0123456789abcdef";
    std::string out;
    // Takes four bits at a time from the top, so the result is always 16 digits, leading zeros
    // included.
    for (int shift = 60; shift >= 0; shift -= 4) out += digits[(h >> shift) & 0xF];
    return out;
}

}  // namespace

const BuiltPage& built_page() { return PAGE; }

// Depends only on its arguments and constants and leaves PAGE alone. The ids given here are the
// first half of the "<id>.<property>" keys handlers use, so renaming one means changing the
// handlers that read or set it.
json page_layout(const std::string& data_dir, const std::string& records_dir, const std::vector<std::string>& devices,
                 const std::string& broker_line) {
    // A board's id serves as both label and value. With no boards the list is empty and the
    // dropdown is still drawn.
    json options = json::array();
    for (const auto& id : devices) options.push_back({{"label", id}, {"value", id}});

    json header = div(
        json::array({
            div(heading(2, text(core::APP_TITLE), {{"margin", "0"}, {"letterSpacing", ".4px"}, {"fontWeight", "700"}}),
                {{"display", "flex"}, {"alignItems", "baseline"}, {"gap", "14px"}}),
            div(json::array({
                    span(text("DATA_DIR:"), {{"color", MUTED}, {"marginRight", "8px"}}),
                    element("code", text(data_dir),
                            {{"background", "#0b1220"},
                             {"border", "1px solid " + std::string(BORDER)},
                             {"borderRadius", "8px"},
                             {"padding", "2px 8px"},
                             {"color", TEXT}}),
                }),
                {{"marginTop", "6px"}}),
        }),
        {{"marginBottom", "12px"}});

    json devices_card = card("Périphériques", "260px",
                             json::array({{{"type", "dropdown"},
                                           {"id", "devs"},
                                           {"multi", true},
                                           {"placeholder", "Sélectionner une ou plusieurs cartes"},
                                           {"options", options},
                                           {"value", json::array()},
                                           {"style", {{"color", "#000"}}}}}));

    json recording_card = card(
        "Enregistrement live (CSV par carte / par jour)", "300px",
        json::array({
            div(json::array({
                    {{"type", "input"},
                     {"id", "rec-dir"},
                     {"placeholder", "Dossier d'enregistrement racine"},
                     {"value", records_dir},
                     {"style", {{"width", "260px"}, {"color", "#000"}}}},
                    button("btn-rec", "Démarrer / Arrêter", {{"marginLeft", "10px"}, {"whiteSpace", "nowrap"}}),
                }),
                {{"display", "flex"}, {"flexWrap", "wrap"}, {"alignItems", "center"}, {"rowGap", "6px"}}),
            with_id(div(text("\u23F9\uFE0F idle"), {{"fontSize", "13px"}, {"color", ACCENT}, {"marginTop", "6px"}}),
                    "rec-state"),
            with_id(div(text(""), {{"fontSize", "12px"}, {"color", ACCENT}, {"marginTop", "2px"}}), "rec-info"),
        }));

    json network_card =
        card("Réseau (Wi-Fi / broker intégré)", "240px",
             json::array({with_id(div(text(broker_line), {{"fontSize", "13px"}, {"color", ACCENT}}), "broker-state")}));

    // Both control rows stick while the page scrolls, this one at 8px and the second at 140px. Its
    // higher zIndex keeps it on top if it grows past the 132px between them, for instance when its
    // cards wrap.
    json first_row =
        div(json::array({devices_card, recording_card, network_card}), {{"display", "grid"},
                                                                        {"gridTemplateColumns", "1fr 1fr 1fr"},
                                                                        {"gap", "10px"},
                                                                        {"position", "sticky"},
                                                                        {"top", "8px"},
                                                                        {"zIndex", 3},
                                                                        {"background", BG},
                                                                        {"alignItems", "start"}});
    // Set afterwards because div() is given only children and a style.
    first_row["className"] = "nh3-controls nh3-controls--first";

    json view_card = card(
        "Live & Vue", "260px",
        json::array(
            {div(json::array({
                     button("btn-refresh", "Rafraîchir devices", {{"marginRight", "8px"}, {"whiteSpace", "nowrap"}}),
                     button("btn-clear", "Vider la vue", {{"marginRight", "8px"}, {"whiteSpace", "nowrap"}}),
                     button("btn-reset", "Reset vue", {{"whiteSpace", "nowrap"}}),
                     // "Vue vidée à HH:MM:SS" while a clear mark is set
                     with_id(div(text(""), {{"fontSize", "13px"}, {"color", MUTED}, {"alignSelf", "center"}}),
                             "clear-state"),
                 }),
                 {{"display", "flex"}, {"flexWrap", "wrap"}, {"gap", "8px"}})}));

    json download_card = card("Téléchargement", "220px",
                              json::array({button("btn-dl", "Télécharger CSV (vue)", json::object()),
                                           {{"type", "download"}, {"id", "download"}}}));

    // 5 to 240 minutes as ever, then the long windows, each a stop of its own.
    constexpr long long all = ALL_HISTORY_MINUTES;
    // The upper end is cast to int, so ALL_HISTORY_MINUTES has to fit one; it must also exceed
    // 525600 for the last step of the range below to be positive.
    json window_slider =
        slider("win_min", 5, static_cast<int>(all), 5, 30,
               json::array({json::array({5, "5"}), json::array({30, "30"}), json::array({60, "60"}),
                            json::array({120, "120"}), json::array({240, "240"}), json::array({720, "12 h"}),
                            json::array({1440, "1 j"}), json::array({10080, "7 j"}), json::array({43200, "30 j"}),
                            json::array({525600, "1 an"}), json::array({all, "tout"})}),
               false);
    // Each mark a tenth of the slider apart; 5-minute stops up to 240, then one stop per mark.
    window_slider["range"] = {{"min", {5, 5}},
                              {"10%", {30, 5}},
                              {"20%", {60, 5}},
                              {"30%", {120, 5}},
                              {"40%", {240, 480}},
                              {"50%", {720, 720}},
                              {"60%", {1440, 8640}},
                              {"70%", {10080, 33120}},
                              {"80%", {43200, 482400}},
                              {"90%", {525600, all - 525600}},
                              {"max", {all}}};
    json window_card = card("Fenêtre live (minutes)", "260px", json::array({window_slider}));

    json smooth_card =
        card("Lissage (points)", "260px",
             json::array({slider("smooth", 1, 20, 1, 1,
                                 json::array({json::array({1, "off"}), json::array({5, "5"}), json::array({10, "10"}),
                                              json::array({15, "15"}), json::array({20, "20"})}),
                                 true)}));

    json second_row = div(json::array({view_card, download_card, window_card, smooth_card}),
                          {{"display", "grid"},
                           {"gridTemplateColumns", "1fr 1fr 1fr 1fr"},
                           {"gap", "10px"},
                           {"marginTop", "10px"},
                           {"position", "sticky"},
                           {"top", "140px"},
                           {"zIndex", 2},
                           {"background", BG},
                           {"alignItems", "start"}});
    second_row["className"] = "nh3-controls nh3-controls--second";

    // Only the overview tab exists at the start, and "value" must name one of the children for a
    // tab to be selected.
    json tabs = {{"type", "tabs"},
                 {"id", "tabs"},
                 {"value", "overview"},
                 {"children", json::array({{{"label", "Vue d'ensemble"}, {"value", "overview"}}})},
                 {"style", {{"background", BG}, {"color", TEXT}}}};

    json content = with_id(div(json::array(), {{"marginTop", "10px"}}), "tab-content");

    // Components without a look of their own: values held on the page, and the timer. The null
    // ones start as "absent", which is how the input readers in handlers.hpp take null.
    json invisible = json::array({
        store("clear_after_ts", nullptr),
        store("zoom", nullptr),
        store("rec_on", false),
        store("rec_last_ts", json::object()),
        store("rec_sel", nullptr),
        {{"type", "interval"}, {"id", "tick"}, {"interval", core::REFRESH_MS}},
    });

    // The array order is the order on the page. The invisible components go last, where they do
    // not come between the visible rows.
    json page = json::array({header, first_row, second_row, tabs, content});
    for (auto& node : invisible) page.push_back(std::move(node));
    return div(
        std::move(page),
        {{"background", BG}, {"color", TEXT}, {"minHeight", "100vh"}, {"padding", "16px"}, {"fontFamily", FONT_STACK}});
}

// The classes are written from the same BTN and CARD styles that the layout puts inline, so a
// change there reaches both. Any change in the text also changes the hash in the sheet's address.
std::string theme_css() {
    std::string css = ":root{";
    css += "--bg:" + std::string(BG) + ";--panel:" + std::string(PANEL) + ";--border:" + std::string(BORDER) +
           ";--text:" + std::string(TEXT) + ";--muted:" + std::string(MUTED) + ";--accent:" + std::string(ACCENT) +
           ";--accent-2:" + std::string(ACCENT_2) + ";--font:" + std::string(FONT_STACK) + ";}\n";
    css += ".nh3-btn{" + css_declarations(BTN) + "}\n";
    css += ".nh3-card{" + css_declarations(CARD) + "}\n";
    return css;
}

std::string json_for_script(const json& value) {
    // Invalid UTF-8, which a directory path can contain, is replaced by U+FFFD; the default
    // handler would throw and stop the build.
    std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
    // These three only occur inside JSON strings, where \u escapes mean the same characters.
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '<')
            out += "\\u003c";
        else if (c == '>')
            out += "\\u003e";
        else if (c == '&')
            out += "\\u0026";
        else
            out += c;
    }
    return out;
}

void build_page() {
    register_all_handlers();

    // The board list and the broker line are read once, here. Every visitor is served this same
    // snapshot, however much later they come.
    json layout = page_layout(core::settings().DATA_DIR.string(), core::settings().DEFAULT_RECORDS_DIR.string(),
                              nh3::access::list_devices(), core::_get_broker_status());
    // The layout is copied into the start-up values, because the original is moved into PAGE at
    // the end.
    json start = {{"layout", layout},
                  {"refresh_ms", core::REFRESH_MS},
                  {"plotly_url", asset_url("plotly.js")},
                  {"plotly_locale_url", asset_url("plotly-locale-fr.js")},
                  {"storage_prefix", "nh3-station:"}};

    // Without the template a bare page with just the title is built. The later replacements then
    // find no placeholder and do nothing.
    const EmbeddedAsset* tmpl = find_asset("page.html");
    std::string html = tmpl ? raw_bytes(*tmpl) : std::string("<!doctype html><title>{{TITLE}}</title>");
    // The start-up values go in last, so that nothing in them is ever taken for a placeholder.
    replace_all(html, "{{TITLE}}", html_escape(core::APP_TITLE));
    // Generated once, so the text that is hashed for the address is the very text stored and
    // served.
    std::string css = theme_css();
    replace_all(html, "{{URL:theme.css}}", "/assets/theme.css?v=" + short_hash(css));
    for (const char* name : {"tom-select.css", "nouislider.css", "station.css", "tom-select.js", "nouislider.js",
                             "station.js", "calibration.js", "alarms.js", "plotly.js", "plotly-locale-fr.js"}) {
        replace_all(html, "{{URL:" + std::string(name) + "}}", html_escape(asset_url(name)));
    }
    // Not passed through html_escape(): browsers do not decode entities inside a script element,
    // so the JSON would arrive garbled. json_for_script() has already dealt with the markup
    // characters.
    replace_all(html, "{{START}}", json_for_script(start));

    // From here on `layout`, `html` and `css` are moved from, which is why the compression reads
    // the PAGE members. Level 9 costs its time once at start-up, unlike handler answers, which are
    // compressed at level 4 on each call.
    PAGE.layout = std::move(layout);
    PAGE.html = std::move(html);
    PAGE.html_gz = gzip_bytes(PAGE.html, 9);
    PAGE.theme_css = std::move(css);
    PAGE.theme_css_gz = gzip_bytes(PAGE.theme_css, 9);
}

}  // namespace nh3::dashboard
