/*
 * Turns the command line into a SimOptions, or into a request for help or the version, or an error
 * text. parse_options walks the arguments once, splitting "--name=value" first and then matching
 * the name; the number helpers turn text into checked values, and the first fault ends the parse.
 * Nothing is printed here: the caller gets a variant and decides on output and exit status. The
 * file also holds the help text and the rule for board ids.
 */
#include "sim/options.hpp"

#include <charconv>
#include <cmath>
#include <optional>

namespace nh3::sim {

namespace {

// The limits are repeated as plain words in the error messages and must be changed there too.
constexpr int MAX_BOARDS = 1000;
constexpr double MAX_RATE_HZ = 1000.0;
constexpr double MAX_DURATION_S = 7 * 24 * 3600.0;

// The whole text has to be a number: "12x", " 12", "+12" and an empty text are refused, and so is
// a value too large for long long.
std::optional<long long> whole_number(std::string_view text) {
    long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Takes "0.5" as well as "1e2". from_chars also reads "inf" and "nan", so those need the isfinite
// test.
std::optional<double> real_number(std::string_view text) {
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// The range is checked on the long long, before the cast to int could change the value.
std::optional<int> port_number(std::string_view text) {
    auto value = whole_number(text);
    if (!value || *value < 1 || *value > 65535) return std::nullopt;
    return static_cast<int>(*value);
}

}  // namespace

// Starts from the defaults in SimOptions and overwrites them in the order given, so the last of a
// repeated option wins.
ParsedOptions parse_options(const std::vector<std::string_view>& args) {
    SimOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view name = args[i];
        std::optional<std::string_view> inline_value;
        // Splits at the first '=', so "--station=a=b" has the value "a=b". Arguments that don't
        // start with "--" are left whole and end up as unknown.
        if (auto eq = name.find('='); name.starts_with("--") && eq != std::string_view::npos) {
            // The value is taken first, because the next line cuts it off `name`.
            inline_value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        // For options without a value: "--drop=1" is an error, not a way to switch it on or off.
        auto flag = [&](bool& target) -> std::optional<OptionError> {
            if (inline_value) return OptionError{std::string(name) + " takes no value"};
            target = true;
            return std::nullopt;
        };
        auto value = [&]() -> std::optional<std::string_view> {
            if (inline_value) return inline_value;
            // Moves `i` on, so the loop doesn't read the value as an option. The next argument is
            // taken whatever it looks like: "--rate --drop" fails as a bad rate. Call it once per
            // option.
            if (i + 1 < args.size()) return args[++i];
            return std::nullopt;
        };
        auto bad = [&](std::string_view what) {
            return OptionError{std::string(name) + " needs " + std::string(what)};
        };

        // Returned at once: later arguments are not looked at, but an error before it wins.
        // "--help=x" falls through to the unknown argument.
        if (name == "--help" && !inline_value) return ShowHelp{};
        if (name == "--version" && !inline_value) return ShowVersion{};

        std::optional<OptionError> error;
        if (name == "--event") {
            error = flag(options.event);
        } else if (name == "--resend") {
            error = flag(options.resend);
        } else if (name == "--restart-clock") {
            error = flag(options.restart_clock);
        } else if (name == "--drop") {
            error = flag(options.drop);
        } else if (name == "--bad-lines") {
            error = flag(options.bad_lines);
        } else if (name == "--boards") {
            auto v = value();
            auto n = v ? whole_number(*v) : std::nullopt;
            // The empty case is tested first, so a missing value and unreadable text get the same
            // message as a number out of range.
            if (!n || *n < 1 || *n > MAX_BOARDS) return bad("a whole number from 1 to 1000");
            options.boards = static_cast<int>(*n);
        } else if (name == "--rate") {
            auto v = value();
            auto r = v ? real_number(*v) : std::nullopt;
            if (!r || *r <= 0 || *r > MAX_RATE_HZ) return bad("readings per second, above 0 and at most 1000");
            options.rate_hz = *r;
        } else if (name == "--duration") {
            auto v = value();
            auto d = v ? real_number(*v) : std::nullopt;
            if (!d || *d <= 0 || *d > MAX_DURATION_S) return bad("seconds, above 0 and at most one week");
            options.duration_s = *d;
        } else if (name == "--event-length") {
            auto v = value();
            auto d = v ? real_number(*v) : std::nullopt;
            // The lower limit of 1 s also keeps the length above 0, which event_ppm needs to scale
            // its time.
            if (!d || *d < 1 || *d > MAX_DURATION_S) return bad("seconds, from 1 to one week");
            options.event_length_s = *d;
            options.event = true;
        } else if (name == "--seed") {
            auto v = value();
            auto s = v ? whole_number(*v) : std::nullopt;
            // The seed is read as a signed number, so the largest one accepted is the maximum of
            // long long, not of uint64_t.
            if (!s || *s < 0) return bad("a whole number of 0 or more");
            options.seed = static_cast<std::uint64_t>(*s);
            options.seed_given = true;
        } else if (name == "--station") {
            auto v = value();
            // "--station=" gives an empty value, which is refused like a missing one.
            if (!v || v->empty()) return bad("the station's address");
            options.station = std::string(*v);
        } else if (name == "--disc-port") {
            auto v = value();
            auto p = v ? port_number(*v) : std::nullopt;
            if (!p) return bad("a port from 1 to 65535");
            options.disc_port = *p;
        } else if (name == "--ws") {
            auto v = value();
            auto p = v ? port_number(*v) : std::nullopt;
            if (!p) return bad("the station's WebSocket port, from 1 to 65535");
            options.ws_port = *p;
        } else {
            // Names the argument as it was typed, with any "=value" that was cut from `name`.
            return OptionError{"unknown argument: " + std::string(args[i])};
        }
        // Only the plain switches set `error`; options with a value have already returned theirs
        // through bad().
        if (error) return *error;
    }
    return options;
}

// The defaults and limits are written out as text, so a change to SimOptions, to the limits above
// or to the event constants has to be made here as well.
std::string help_text() {
    return R"(Usage: nh3-sim [OPTION]...
Acts as one or more NH3 sensor boards: finds the station by UDP discovery, then sends
readings as JSON lines over TCP (or as WebSocket messages with --ws). Stops by itself.

  --boards N         number of boards, ids SIM_01, SIM_02, ... (default 1)
  --rate HZ          readings per second and board (default 1)
  --duration S       seconds to run; it always stops by itself (default 60)
  --seed N           seed of the simulated signals (default: a new one each run)
  --station HOST     send the discovery request to this address only
                     (default: broadcast to 255.255.255.255)
  --disc-port PORT   the station's discovery port (default 50000)
  --ws PORT          send readings over WebSocket to this port of the station
                     (with the X-Device-Id header) instead of TCP lines
  --event            SIM_01 sees ammonia: 0 to 50 ppm over 1 min, 50 ppm for 2 min,
                     back to 0 over 8 min (from t=10 s), its R2 along the README's
                     calibration example (30000 ohm in clean air); the profile and
                     the ppm played every 10 s are printed
  --event-length S   the same event in S seconds in all (default 660), its rise, hold
                     and fall in the same shares: a short peak that fires and ends an
                     alarm within a minute (implies --event)
Faults, each shown by SIM_01 only:
  --resend           some readings are sent twice
  --restart-clock    halfway, the board's device clock (ts_ms) starts again from 0
  --drop             halfway, the board disconnects, then finds the station again
  --bad-lines        a few lines that are not JSON
  --help             show this help and exit
  --version          show the version and exit

Prints one line per board when it connects, and a summary of the readings sent.
Exit status: 0 when every board reached the station, 1 when one never did, 2 for a bad argument.
)";
}

// Pads to the width of the highest number, at least 2, so the ids of one run have equal length: 7
// of 10 gives SIM_07, and 7 of 1000 gives SIM_0007.
std::string board_id(int index, int boards) {
    std::string digits = std::to_string(index);
    std::size_t width = std::max<std::size_t>(2, std::to_string(boards).size());
    if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
    return "SIM_" + digits;
}

}  // namespace nh3::sim
