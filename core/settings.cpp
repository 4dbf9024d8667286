/*
 * Fills one process-wide Settings object from the environment and the location of the executable.
 * settings() and settings_at_start() refer to the same object, the first read-only, and neither
 * locks, so the filling functions must finish before other threads read. Each of them handles its
 * own group of variables and throws on a value it refuses. Integers pass through parse_base10, and
 * the folders are resolved in sequence, each from the one before.
 */
#include "core/settings.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace nh3::core {

namespace {
Settings station_settings;
}  // namespace

const Settings& settings() { return station_settings; }
Settings& settings_at_start() { return station_settings; }

namespace {
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

std::filesystem::path get_base_dir() {
    std::error_code ec;
    auto exe = std::filesystem::canonical("/proc/self/exe", ec);
    // When the link cannot be resolved, the working folder stands in, and the default data folder
    // moves with it.
    if (ec) return std::filesystem::current_path();
    return exe.parent_path();
}

std::optional<long long> parse_base10(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // A lone sign or a text of blanks has nothing left at this point and is no integer.
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    // from_chars would stop at the first foreign character and still report success, so "80x" has
    // to be refused here.
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // Numbers beyond 64 bits are still integers, but no port is that large: clamp them, so that
    // the listener refuses them as out of range.
    constexpr long long limit = 1LL << 62;
    long long value = limit;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // On overflow from_chars reports an error and leaves value unchanged; numbers from just above
    // 2^62 up to 2^63 - 1 parse but exceed the limit. Both end as 2^62, which can be negated
    // without overflow.
    if (ec != std::errc() || value > limit) value = limit;
    return negative ? -value : value;
}

long long read_integer_env(const char* name, long long fallback) {
    const char* raw = std::getenv(name);
    if (raw == nullptr) return fallback;
    std::string_view text(raw);
    auto value = parse_base10(text);
    if (!value) {
        throw std::runtime_error(std::string("invalid value for ") + name + ": '" + std::string(text) +
                                 "' is not a base-10 integer");
    }
    return *value;
}

std::filesystem::path chosen_data_dir(const std::filesystem::path& app_root) {
    // An empty value is not an absolute path either, so it is refused and does not select the
    // default.
    const char* raw = std::getenv("NH3_DATA_DIR");
    if (raw == nullptr) return app_root / "data";
    std::filesystem::path chosen(raw);
    // A relative path would depend on the folder the station happens to be started from.
    if (!chosen.is_absolute()) {
        throw std::runtime_error(std::string("NH3_DATA_DIR must be an absolute path, not '") + raw + "'");
    }
    return chosen;
}

void resolve_folders() {
    Settings& s = settings_at_start();
    s.APP_ROOT = get_base_dir();
    std::filesystem::path data = chosen_data_dir(s.APP_ROOT);
    // Must come before canonical, which fails on a path that does not exist.
    std::filesystem::create_directories(data);
    s.DATA_DIR = std::filesystem::canonical(data);
    // weakly_canonical accepts a missing last part, so the records folder need not exist. It is
    // derived from the resolved data folder: if that is a link to /mnt/disk/data, the result is
    // /mnt/disk/records.
    s.DEFAULT_RECORDS_DIR = std::filesystem::weakly_canonical(s.DATA_DIR.parent_path() / "records");
}

void read_dashboard_port() { settings_at_start().PORT = read_integer_env("DASH_PORT", 8065); }

void read_log_readings() {
    // The number is compared, not its spelling, so "01" and "+1" also switch the lines on.
    long long value = read_integer_env("NH3_LOG_READINGS", 1);
    if (value != 0 && value != 1) {
        throw std::runtime_error("invalid value for NH3_LOG_READINGS: " + std::to_string(value) +
                                 " is neither 0 nor 1");
    }
    settings_at_start().LOG_READINGS = value == 1;
}

void read_listener_ports() {
    settings_at_start().WS_PORT = read_integer_env("WS_PORT", 80);
    settings_at_start().TCP_PORT = read_integer_env("TCP_PORT", 7000);
    settings_at_start().DISC_PORT = read_integer_env("DISC_PORT", 50000);
}

namespace {
// The check is made on the final value, so a fallback below 1 would throw as well.
long long positive_env(const char* name, long long fallback) {
    long long value = read_integer_env(name, fallback);
    if (value < 1) throw std::runtime_error(std::string("invalid value for ") + name + ": it must be at least 1");
    return value;
}
}  // namespace

void read_board_limits() {
    settings_at_start().BOARD_IDLE_S = positive_env("BOARD_IDLE_S", 300);
    settings_at_start().MAX_BOARDS = positive_env("NH3_MAX_BOARDS", 1000);
    settings_at_start().STATE_SAVE_S = positive_env("NH3_STATE_SAVE_S", 180);
}

namespace {

double read_limit_env(const char* name, double fallback) {
    const char* raw = std::getenv(name);
    if (raw == nullptr) return fallback;
    std::string_view text(raw);
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use, so comparing end refuses "35ppm". It
    // also reads "inf" and "nan", which isfinite refuses. A leading '+' is an error for
    // from_chars, unlike in parse_base10.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value) || value <= 0) {
        throw std::runtime_error(std::string("invalid value for ") + name + ": '" + raw +
                                 "' is not a positive number of ppm");
    }
    return value;
}

}  // namespace

void read_exposure_limits() {
    settings_at_start().NH3_STEL_PPM = read_limit_env("NH3_STEL_PPM", 35);
    settings_at_start().NH3_TWA_PPM = read_limit_env("NH3_TWA_PPM", 25);
}

unsigned short checked_port(long long port) {
    // Must come before the cast, which would wrap silently: 65616 would become 80. Zero passes;
    // binding to it lets the system pick a free port. A number too large for 64 bits arrives
    // clamped and is refused here.
    if (port < 0 || port > 65535) {
        throw std::runtime_error("port " + std::to_string(port) + " out of range 0-65535");
    }
    return static_cast<unsigned short>(port);
}

}  // namespace nh3::core
