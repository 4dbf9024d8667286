// Fuzz target for the dashboard's door (libFuzzer): a request's method, target, headers, peer
// and body go through the routing, the access check, the body's nesting bound and the handler
// contract, and come out as an answer, never a crash. Only handlers that write nothing are
// called: the recording handlers make folders named by their inputs.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/access_token.hpp"
#include "core/settings.hpp"
#include "dashboard/handlers.hpp"
#include "dashboard/http_door.hpp"
#include "dashboard/page.hpp"

using namespace nh3;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

constexpr std::string_view HANDLERS[] = {"build_tabs",          "refresh_devices_cb", "on_clear",    "on_reset",
                                         "refresh_broker_card", "render_tab",         "on_download", "no_such"};
constexpr std::string_view PEERS[] = {"127.0.0.1", "192.168.1.30", "::1", ""};
constexpr std::string_view METHODS[] = {"POST", "GET", "HEAD", "PUT"};

// Takes the text up to the next NUL byte (or the rest) off the front of `in`.
std::string_view take_field(std::string_view& in) {
    auto nul = in.find('\0');
    std::string_view field = in.substr(0, nul);
    in = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
    return field;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // An empty data folder of its own: the handlers read live files from it and write nothing.
    core::settings_at_start().DATA_DIR = std::filesystem::temp_directory_path() / "nh3-fuzz-door-data";
    std::filesystem::create_directories(core::settings().DATA_DIR);
    core::settings_at_start().ACCESS_TOKEN = std::string(64, 'a');
    dashboard::build_page();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::uint8_t pick = data[0];
    dashboard::HttpRequest req;
    req.method = std::string(METHODS[(pick >> 3) & 3]);
    req.peer = std::string(PEERS[(pick >> 5) & 3]);
    req.host = "127.0.0.1:8065";
    req.content_type = "application/json";
    std::string_view target = take_field(in);
    req.target = (pick & 0x80) ? std::string(target) : "/_handler/" + std::string(HANDLERS[pick & 7]);
    req.cookie = std::string(take_field(in));
    if (!req.cookie.empty() && req.cookie.front() == 'o') {
        req.has_origin = true;
        req.origin = req.cookie.substr(1);
    }
    req.body = std::string(in);
    // A target chosen by the input may name a handler that writes: only the fixed list runs.
    if ((pick & 0x80) && req.target.find("_handler") != std::string::npos) return 0;

    dashboard::HttpResponse res = dashboard::route(req);
    check(res.status >= 200 && res.status < 600);
    if (req.target.rfind("/_handler/", 0) == 0 && res.status == 200) {
        check(!dashboard::nests_deeper_than(req.body, 64));
    }
    return 0;
}
