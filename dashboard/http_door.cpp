/*
 * Decides the answer to one HTTP request without touching a socket. route() checks the Host
 * header, then the access token, and only then looks at the path, so a refused request reaches no
 * handler, download or page. Fixed content is handed on as views of bytes that live as long as the
 * program, handler answers are owned by the response, and downloads are produced piece by piece
 * while they are sent. Pages and files depend on build_page() having run first, because
 * built_page() only returns what that call stored.
 */
#include "dashboard/http_door.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "core/access_token.hpp"
#include "core/settings.hpp"
#include "dashboard/assets.hpp"
#include "dashboard/download.hpp"
#include "dashboard/handlers.hpp"
#include "dashboard/page.hpp"

namespace nh3::dashboard {

namespace {

// Chart areas run the chart library's WebGL code generator, which needs 'unsafe-eval'; styles
// are set inline by the chart and widget libraries. Scripts come only from this station.
constexpr std::string_view CSP =
    "default-src 'none'; script-src 'self' 'unsafe-eval'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self'; worker-src 'self' blob:; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// One year in seconds. The theme sheet can be kept this long because build_page() puts a hash of
// its bytes in the address; content that changed under the same address would stay stale in
// browsers.
constexpr std::string_view CACHE_FOREVER = "public, max-age=31536000, immutable";

// The cast to unsigned char matters: std::tolower is undefined for the negative values a plain
// char can hold.
std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Strips spaces and tabs only. The result points into the caller's bytes, so it must not outlive
// them.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Asked of the system once, at the first call; a machine renamed while the program runs keeps its
// old name here. A failed lookup gives "", which host_allowed() has to rule out before comparing.
const std::string& machine_name() {
    static const std::string name = [] {
        // Zero-filled and offered one byte short, so the name ends in a null even when it is cut
        // to fit.
        char buf[256] = {};
        if (::gethostname(buf, sizeof buf - 1) != 0) return std::string();
        return lower(buf);
    }();
    return name;
}

// Content-Type has to stay the first header: json_error() overwrites it by position.
HttpResponse plain(int status, std::string_view message) {
    HttpResponse res;
    res.status = status;
    res.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    res.headers.emplace_back("Cache-Control", "no-store");
    res.owned = std::string(message) + "\n";
    res.is_owned = true;
    return res;
}

// The message is placed between the quotes unescaped, so it must hold no quote, backslash or
// control character. Both callers pass literals.
HttpResponse json_error(int status, std::string_view message) {
    HttpResponse res = plain(status, "");
    res.headers[0].second = "application/json";
    res.owned = std::string("{\"error\":\"") + std::string(message) + "\"}";
    return res;
}

// A fixed body, gzip-compressed or not as the browser takes it.
HttpResponse fixed_body(const HttpRequest& req, std::string_view type, std::string_view raw, std::string_view gz,
                        std::string_view cache) {
    // Neither body is copied: the response keeps a view of `raw` or `gz`, so both must live until
    // it has been sent.
    HttpResponse res;
    res.headers.emplace_back("Content-Type", std::string(type));
    res.headers.emplace_back("Cache-Control", std::string(cache));
    // Set for both forms, otherwise a cache could give the compressed body to a client that did
    // not ask for gzip.
    res.headers.emplace_back("Vary", "Accept-Encoding");
    if (accepts_gzip(req.accept_encoding)) {
        res.headers.emplace_back("Content-Encoding", "gzip");
        res.fixed = gz;
    } else {
        res.fixed = raw;
    }
    return res;
}

// "text/css" becomes "text/css; charset=utf-8"; a type that does not start with "text/" is left as
// it is.
std::string with_charset(std::string_view type) {
    std::string t(type);
    if (t.rfind("text/", 0) == 0) t += "; charset=utf-8";
    return t;
}

bool is_get(const HttpRequest& req) { return req.method == "GET" || req.method == "HEAD"; }

HttpResponse method_not_allowed(std::string_view allow) {
    HttpResponse res = plain(405, "method not allowed");
    res.headers.emplace_back("Allow", std::string(allow));
    return res;
}

// Parameters and letter case are ignored: "Application/JSON; charset=utf-8" is cut at the
// semicolon, lowered and accepted. Without a semicolon the whole value is compared.
bool is_json_type(std::string_view content_type) {
    std::string_view media = content_type.substr(0, content_type.find(';'));
    return lower(trim(media)) == "application/json";
}

// The method, type and origin checks all come before the handler runs, so a refused call changes
// nothing. Requiring the JSON type also rules out plain HTML forms, which cannot send it.
HttpResponse handler_call(const HttpRequest& req, std::string_view name) {
    if (req.method != "POST") return method_not_allowed("POST");
    if (!is_json_type(req.content_type)) return json_error(415, "handler calls take Content-Type application/json");
    // Another web site's page may post to us from the operator's browser: only our own page may.
    if (req.has_origin && lower(req.origin) != "http://" + lower(req.host)) {
        return json_error(403, "handler calls are only taken from the station's own page");
    }
    // Handler failures come back the same way as results, as a status with a JSON body, so both
    // take the path below.
    HandlerAnswer answer = answer_handler_call(name, req.body);
    HttpResponse res;
    res.status = answer.status;
    res.headers.emplace_back("Content-Type", "application/json");
    res.headers.emplace_back("Cache-Control", "no-store");
    res.headers.emplace_back("Vary", "Accept-Encoding");
    // Chart answers run to hundreds of kilobytes each second. Level 4 makes a board tab's answer
    // a sixth smaller than level 1 (its numbers compress better) for a few milliseconds more;
    // higher levels gain next to nothing.
    if (answer.body.size() > 1024 && accepts_gzip(req.accept_encoding)) {
        res.headers.emplace_back("Content-Encoding", "gzip");
        res.owned = gzip_bytes(answer.body, 4);
    } else {
        res.owned = std::move(answer.body);
    }
    // Without this flag payload() would return `fixed`, which is empty here.
    res.is_owned = true;
    return res;
}

// A name as a Content-Disposition header gives it: in plain ASCII (other bytes as "_"), and whole
// in UTF-8 for browsers that read filename*.
std::string attachment(std::string_view name) {
    // "é.csv" in UTF-8 starts with the bytes C3 A9, so plain_name becomes "__.csv" and encoded
    // "%C3%A9.csv".
    std::string plain_name, encoded;
    constexpr char HEX[] = "0123456789ABCDEF";
    for (char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        const bool safe = std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.';
        // Control bytes, quotes and backslashes become "_" as well, so a name can neither close
        // the quoted string nor start a new header line.
        plain_name += c < 0x80 && c >= 0x20 && c != '"' && c != '\\' ? ch : '_';
        if (safe) {
            encoded += ch;
        } else {
            encoded += '%';
            // The high four bits, then the low four: 0xE9 gives "%E9". Working on the unsigned `c`
            // keeps both indexes within 0 to 15.
            encoded += HEX[c >> 4];
            encoded += HEX[c & 15];
        }
    }
    return "attachment; filename=\"" + plain_name + "\"; filename*=UTF-8''" + encoded;
}

// A view file whose handler answer gave this ticket, sent as it is read.
HttpResponse view_download(std::string_view ticket) {
    // Taking the ticket uses it up, so this must run only for a request that will really be sent
    // the file.
    std::optional<ViewFileStream> file = take_view_download(ticket);
    if (!file) return plain(404, "no such download (each link serves once, within a minute)");
    HttpResponse res;
    res.headers.emplace_back("Content-Type", "text/csv; charset=utf-8");
    res.headers.emplace_back("Content-Disposition", attachment(file->filename));
    res.headers.emplace_back("Cache-Control", "no-store");
    res.stream = std::move(file->next);
    return res;
}

// The value of one parameter of a query ("a=1&token=x"), or nothing.
std::optional<std::string_view> query_value(std::string_view query, std::string_view name) {
    // For "a=1&token=x" and "token", the first pass drops "a=1" and the second returns "x". The
    // first match wins, a name without "=" gives an empty value, and nothing is percent-decoded.
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view item = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        auto eq = item.find('=');
        if (item.substr(0, eq) == name) return eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
    }
    return std::nullopt;
}

// Pairs are split at ";" and trimmed, since browsers put a space after it. Only the first "="
// separates name from value, so a value may contain more of them. Unlike query_value(), an item
// without "=" is skipped.
std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        auto semi = header.find(';');
        std::string_view item = trim(header.substr(0, semi));
        header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
        auto eq = item.find('=');
        if (eq != std::string_view::npos && item.substr(0, eq) == name) return item.substr(eq + 1);
    }
    return std::nullopt;
}

// With no token configured the answer is false for every text, the empty one included, so other
// hosts stay out rather than all getting in.
bool is_access_token(std::optional<std::string_view> text) {
    return text && !core::settings().ACCESS_TOKEN.empty() && core::same_secret(*text, core::settings().ACCESS_TOKEN);
}

// Holds nothing from the request, so nothing needs escaping, and being static it can be served
// through `fixed`.
constexpr std::string_view NO_ACCESS_PAGE =
    "<!doctype html>\n<html lang=\"fr\"><head><meta charset=\"utf-8\"><title>Acc\u00e8s "
    "r\u00e9serv\u00e9</title></head>\n"
    "<body><h1>Acc\u00e8s r\u00e9serv\u00e9</h1>\n"
    "<p>Depuis un autre poste, le tableau de bord s\u2019ouvre par son lien d\u2019acc\u00e8s r\u00e9seau. La station "
    "l\u2019affiche dans sa console \u00e0 chaque d\u00e9marrage, sur la ligne "
    "\u00ab\u00a0[APP] acc\u00e8s r\u00e9seau: http://\u2026/?token=\u2026\u00a0\u00bb. "
    "Le jeton est aussi dans le fichier .access_token du dossier de donn\u00e9es de la station.</p>\n"
    "</body></html>\n";

// The access cookie. Lax: a link followed from a mail, a chat or another site sends it (a strict
// one is held back on such a navigation, and the page answers 401); a call from another site
// does not, and handler calls need the page's own origin and JSON type anyway. Kept 400 days,
// the longest browsers keep a cookie, and set again at each visit of the page.
std::string access_cookie() {
    // Path=/ sends the cookie with handler calls and assets too, and HttpOnly hides it from
    // scripts. The token goes in unencoded; cookie_value() cuts at ";", so a token holding one
    // would not come back whole.
    return std::string(ACCESS_COOKIE) + "=" + core::settings().ACCESS_TOKEN +
           "; Path=/; Max-Age=" + std::to_string(ACCESS_COOKIE_MAX_AGE_S) + "; HttpOnly; SameSite=Lax";
}

// Whether the request came from another host with a good access cookie.
bool holds_access_cookie(const HttpRequest& req) {
    return !peer_is_loopback(req.peer) && is_access_token(cookie_value(req.cookie, ACCESS_COOKIE));
}

// Other hosts than this one need the access token: in the link once, then in the cookie.
std::optional<HttpResponse> refuse_without_token(const HttpRequest& req, std::string_view query) {
    // Loopback clients pass first and never need a token or a cookie. The link is looked at last,
    // and only for GET and HEAD, because its answer is a redirect.
    if (peer_is_loopback(req.peer)) return std::nullopt;
    if (is_access_token(cookie_value(req.cookie, ACCESS_COOKIE))) return std::nullopt;
    if (is_get(req) && is_access_token(query_value(query, "token"))) {
        HttpResponse res;
        // The redirect takes the token out of the address bar; the browser then asks for "/" with
        // the new cookie. Whatever path carried the token, the visitor lands on the page.
        res.status = 303;
        res.headers.emplace_back("Location", "/");
        res.headers.emplace_back("Set-Cookie", access_cookie());
        res.headers.emplace_back("Cache-Control", "no-store");
        return res;
    }
    HttpResponse res;
    res.status = 401;
    res.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    res.headers.emplace_back("Cache-Control", "no-store");
    res.fixed = NO_ACCESS_PAGE;
    return res;
}

}  // namespace

bool peer_is_loopback(std::string_view peer) {
    // inet_pton needs a null-terminated string, which a string_view does not promise.
    std::string text(peer);
    in_addr a4{};
    if (::inet_pton(AF_INET, text.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
    in6_addr a6{};
    if (::inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
        if (IN6_IS_ADDR_V4MAPPED(&a6)) return a6.s6_addr[12] == 127;
    }
    return false;
}

std::string_view content_security_policy() { return CSP; }

// Any well-formed IP address is accepted, not just this machine's: DNS rebinding needs a name, and
// an address in the Host header involves no lookup.
bool host_allowed(std::string_view host) {
    host = trim(host);
    if (host.empty()) return false;
    std::string name;
    // Brackets are handled before the port is split off, because an IPv6 address has colons of its
    // own. "[::1]:8050" gives the address "::1" and the rest ":8050".
    if (host.front() == '[') {
        auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        std::string_view rest = host.substr(close + 1);
        // What follows the bracket must be nothing, or a colon and digits. The size test catches a
        // lone ":", for which all_of would be true over an empty range.
        if (!rest.empty() &&
            (rest.front() != ':' || rest.size() == 1 ||
             !std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; }))) {
            return false;
        }
        std::string addr(host.substr(1, close - 1));
        in6_addr a6{};
        return ::inet_pton(AF_INET6, addr.c_str(), &a6) == 1;
    }
    // An IPv6 address without brackets fails here: "::1" is split into host ":" and port "1", and
    // ":" matches nothing below.
    auto colon = host.rfind(':');
    if (colon != std::string_view::npos) {
        std::string_view port = host.substr(colon + 1);
        if (port.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return false;
        }
        host = host.substr(0, colon);
    }
    name = lower(host);
    if (name == "localhost") return true;
    in_addr a4{};
    if (::inet_pton(AF_INET, name.c_str(), &a4) == 1) return true;
    // The first test matters when gethostname failed: a Host of ":80" leaves an empty name, which
    // would otherwise equal the empty machine name.
    return !machine_name().empty() && name == machine_name();
}

bool accepts_gzip(std::string_view header) {
    // Takes the first "gzip" or "*" whose weight is not zero; the order of preference among
    // codings plays no part. In "br, gzip;q=0.5" br is skipped, and "0.5" holds a digit other than
    // 0, so the answer is true.
    while (!header.empty()) {
        auto comma = header.find(',');
        std::string_view item = trim(header.substr(0, comma));
        header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
        std::string_view coding = trim(item.substr(0, item.find(';')));
        std::string c = lower(coding);
        if (c != "gzip" && c != "*") continue;
        auto q = item.find("q=");
        if (q != std::string_view::npos) {
            std::string_view qv = trim(item.substr(q + 2));
            // q=0, q=0.0, q=0.000: refused
            if (!qv.empty() && qv.front() == '0' &&
                std::all_of(qv.begin(), qv.end(), [](char ch) { return ch == '0' || ch == '.'; })) {
                continue;
            }
        }
        return true;
    }
    return false;
}

HttpResponse route(const HttpRequest& req) {
    // The inner lambda lets every early return, refusals included, still pass through the common
    // headers at the end.
    HttpResponse res = [&]() -> HttpResponse {
        // A name that resolves to this machine by a rebinding trick arrives with a foreign Host.
        if (!host_allowed(req.host)) return plain(403, "unknown host name");

        std::string_view path(req.target);
        std::string_view query;
        if (auto q = path.find('?'); q != std::string_view::npos) {
            query = path.substr(q + 1);
            path = path.substr(0, q);
        }
        // Runs before any path is examined, so assets, downloads and handler calls need the token
        // as much as the page does.
        if (auto refused = refuse_without_token(req, query)) return std::move(*refused);

        constexpr std::string_view handler_prefix = "/_handler/";
        if (path.substr(0, handler_prefix.size()) == handler_prefix) {
            return handler_call(req, path.substr(handler_prefix.size()));
        }
        if (path.substr(0, DOWNLOAD_PATH.size()) == DOWNLOAD_PATH) {
            // HEAD is refused here, unlike for the page: it would use up a ticket that serves only
            // once.
            if (req.method != "GET") return method_not_allowed("GET");
            return view_download(path.substr(DOWNLOAD_PATH.size()));
        }
        if (path == "/") {
            if (!is_get(req)) return method_not_allowed("GET, HEAD");
            const BuiltPage& page = built_page();
            // "no-cache" lets the browser store the page but makes it ask again at each visit, so
            // it learns the asset addresses of a newer build.
            HttpResponse r = fixed_body(req, "text/html; charset=utf-8", page.html, page.html_gz, "no-cache");
            r.headers.emplace_back("Content-Security-Policy", std::string(CSP));
            // Each visit starts the cookie's 400 days again.
            if (holds_access_cookie(req)) r.headers.emplace_back("Set-Cookie", access_cookie());
            return r;
        }
        if (path == "/favicon.ico") {
            if (!is_get(req)) return method_not_allowed("GET, HEAD");
            HttpResponse r;
            // An empty answer kept for a year, so browsers stop asking for an icon.
            r.status = 204;
            r.headers.emplace_back("Cache-Control", std::string(CACHE_FOREVER));
            return r;
        }
        constexpr std::string_view asset_prefix = "/assets/";
        if (path.substr(0, asset_prefix.size()) == asset_prefix) {
            std::string_view name = path.substr(asset_prefix.size());
            if (name == "theme.css") {
                if (!is_get(req)) return method_not_allowed("GET, HEAD");
                const BuiltPage& page = built_page();
                return fixed_body(req, "text/css; charset=utf-8", page.theme_css, page.theme_css_gz, CACHE_FOREVER);
            }
            // page.html is the template with its placeholders still unfilled, so asking for it as
            // an asset ends in the 404 below.
            const EmbeddedAsset* asset = name == "page.html" ? nullptr : find_asset(name);
            if (asset != nullptr) {
                if (!is_get(req)) return method_not_allowed("GET, HEAD");
                bool gz = accepts_gzip(req.accept_encoding);
                // raw_bytes() is only called for a client without gzip. The empty view is never
                // sent, because fixed_body() makes the same test on the same header and picks the
                // compressed bytes.
                return fixed_body(req, with_charset(asset->content_type), gz ? std::string_view() : raw_bytes(*asset),
                                  gz_bytes(*asset), CACHE_FOREVER);
            }
        }
        return plain(404, "not found");
    }();
    // no-referrer keeps the page's address, which can carry "?token=", out of the requests a
    // browser makes from it.
    res.headers.emplace_back("X-Content-Type-Options", "nosniff");
    res.headers.emplace_back("Referrer-Policy", "no-referrer");
    return res;
}

}  // namespace nh3::dashboard
