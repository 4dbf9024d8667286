/*
 * Serves a board's calibration panel: reads its state, adds a point measured over a time span, or
 * removes one. Each handler validates its inputs first and throws BadInput on malformed ones,
 * while a change that is refused comes back as text in "calibration_error". Every answer carries
 * the full state rebuilt by state_of, so the page never has to patch its own copy.
 */
#include "dashboard/calibration_handlers.hpp"

#include <algorithm>
#include <cmath>

#include "access/calibration_store.hpp"
#include "access/csv_text.hpp"
#include "access/nh3_column.hpp"
#include "access/span_medians.hpp"
#include "access/view.hpp"
#include "core/clock.hpp"
#include "core/device_id.hpp"
#include "dashboard/handlers.hpp"

namespace nh3::dashboard {

using nlohmann::json;

namespace {

constexpr double RECENT_MINUTES = 10;
constexpr int CURVE_SAMPLES = 80;

json finite_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

std::string board_of(const json& inputs) {
    // The id is checked here, before any handler uses it to reach the stored rows or calibrations.
    std::optional<std::string> board = input_text(inputs, "calib.board");
    if (!board || !core::is_safe_device_id(*board)) throw BadInput("calib.board: not a board id");
    return *board;
}

// A PC time as the page has it: "YYYY-MM-DD HH:MM:SS" or with "T", any fraction of a second cut.
std::optional<access::DateTime> pc_time_of(std::string text) {
    if (text.size() < 19) return std::nullopt;
    // "YYYY-MM-DD 12:30:45.678" becomes "YYYY-MM-DDT12:30:45"; anything after the seconds is
    // dropped unread.
    text.resize(19);
    if (text[10] == ' ') text[10] = 'T';
    return access::parse_pc_time_iso(text);
}

// A point's span end as the file keeps it: "YYYY-MM-DDTHH:MM:SS", the fraction of a second cut.
std::string iso_text(access::DateTime t) {
    // Times count microseconds, so the remainder is the fraction: 5,700,000 becomes 5,000,000.
    std::string text = access::pc_time_text(t - t % 1'000'000);
    if (text.size() > 10) text[10] = 'T';
    return text;
}

// The points, the curve over the resistances they span (and the recent readings), and the
// recent readings with their NH3.
json state_of(const std::string& id) {
    // The set must stay held while c is in use, since c was looked up in it.
    access::CalibrationsPtr set = access::current_calibrations();
    const ammonia::Calibration* c = access::calibration_of(*set, id);
    json out = {{"board", id},
                {"points", json::array()},
                {"curve", json::array()},
                {"recent", json::array()},
                {"has_curve", false}};

    access::ViewSpec recent_view;
    recent_view.window_minutes = RECENT_MINUTES;
    access::TablePtr recent = access::shape_board(id, recent_view);
    // Starting values that the first resistance replaces on both sides; r_max still 0 later means
    // there was none.
    double r_min = INFINITY, r_max = 0;
    if (const access::Column* r2 = recent->find("r2_ohm")) {
        const access::Column* nh3 = recent->find(access::NH3_COLUMN);
        for (std::size_t r = 0; r < recent->rows; ++r) {
            const double v = r2->as_double(r);
            // The plot is log-log and the curve takes logarithms of these bounds, so zero and
            // negative resistances are left out.
            if (!std::isfinite(v) || v <= 0) continue;
            r_min = std::min(r_min, v);
            r_max = std::max(r_max, v);
            out["recent"].push_back(json::array({v, finite_or_null(nh3 ? nh3->as_double(r) : NAN)}));
        }
    }
    // A board without a calibration still gets its recent readings, with no points and no curve.
    if (c == nullptr) return out;

    out["t_c"] = c->t_c;
    out["rh_pct"] = c->rh_pct;
    out["k_t"] = c->k_t;
    out["k_rh"] = c->k_rh;
    out["has_curve"] = ammonia::has_curve(*c);
    for (std::size_t i = 0; i < c->points.size(); ++i) {
        const ammonia::CalibrationPoint& p = c->points[i];
        // The index is the point's position in the list, which the page sends back as
        // "calib.index" to remove it.
        json point = {{"index", i}, {"r2_ohm", p.r2_ohm}, {"ppm", p.ppm}, {"from", p.from}, {"to", p.to}};
        point["t_c"] = p.t_c ? finite_or_null(*p.t_c) : json(nullptr);
        point["rh_pct"] = p.rh_pct ? finite_or_null(*p.rh_pct) : json(nullptr);
        point["rows"] = p.rows ? json(*p.rows) : json(nullptr);
        out["points"].push_back(std::move(point));
        r_min = std::min(r_min, p.r2_ohm);
        r_max = std::max(r_max, p.r2_ohm);
    }
    if (ammonia::has_curve(*c) && r_max > 0) {
        // Log-spaced resistances from a little below the lowest to a little above the highest.
        const double lo = std::log(r_min / 1.5), hi = std::log(r_max * 1.2);
        // Both ends are included, giving 81 samples. With r_min 150 and r_max 1000 the curve runs
        // from 100 to 1200, and k = 40 falls on their geometric mean, about 346.
        for (int k = 0; k <= CURVE_SAMPLES; ++k) {
            const double r = std::exp(lo + (hi - lo) * k / CURVE_SAMPLES);
            out["curve"].push_back(json::array({r, finite_or_null(ammonia::nh3_ppm(*c, r, NAN, NAN))}));
        }
    }
    return out;
}

json answer(const std::string& id, std::string error) {
    // The caller makes its change while evaluating the error argument, so state_of already sees
    // the result.
    return {{"calibration", state_of(id)}, {"calibration_error", std::move(error)}};
}

}  // namespace

json calibration_state_handler(const json& inputs) { return {{"calibration", state_of(board_of(inputs))}}; }

json calibration_add_handler(const json& inputs) {
    const std::string id = board_of(inputs);
    std::optional<double> ppm = input_number(inputs, "calib.ppm");
    // Zero is accepted: a point may be taken in air without NH3.
    if (!ppm || !std::isfinite(*ppm) || *ppm < 0) throw BadInput("calib.ppm: not a concentration");
    std::optional<access::DateTime> from, to;
    // Minutes take precedence: when they are given, "calib.from" and "calib.to" are not read.
    if (std::optional<double> minutes = input_number(inputs, "calib.minutes")) {
        if (!std::isfinite(*minutes) || *minutes <= 0) throw BadInput("calib.minutes: not a number of minutes");
        to = access::local_datetime(core::now());
        // 60e6 microseconds to the minute: 2.5 minutes go back 150,000,000.
        from = *to - static_cast<access::DateTime>(*minutes * 60e6);
    } else {
        std::optional<std::string> from_text = input_text(inputs, "calib.from");
        std::optional<std::string> to_text = input_text(inputs, "calib.to");
        if (from_text) from = pc_time_of(*from_text);
        if (to_text) to = pc_time_of(*to_text);
        // A missing time and an unreadable one both end up here as an empty optional.
        if (!from || !to) throw BadInput("calib.from, calib.to: not PC times");
        // Ends given in reverse order are swapped rather than refused.
        if (*to < *from) std::swap(from, to);
    }
    access::SpanMedians m = access::span_medians(id, *from, *to);
    // A span without a usable R2 is a normal answer, not a BadInput: the page gets the reason with
    // the unchanged state.
    if (m.rows == 0 || !std::isfinite(m.r2_ohm)) {
        return answer(id, "aucune mesure de R2 entre " + iso_text(*from) + " et " + iso_text(*to));
    }
    ammonia::CalibrationPoint point;
    point.r2_ohm = m.r2_ohm;
    point.ppm = *ppm;
    point.from = iso_text(*from);
    point.to = iso_text(*to);
    // Temperature and humidity are optional: a median that is not finite leaves the field unset,
    // and state_of then sends null.
    if (std::isfinite(m.t_c)) point.t_c = m.t_c;
    if (std::isfinite(m.rh_pct)) point.rh_pct = m.rh_pct;
    point.rows = static_cast<long long>(m.rows);
    return answer(id, access::add_calibration_point(id, std::move(point)));
}

json calibration_remove_handler(const json& inputs) {
    const std::string id = board_of(inputs);
    std::optional<double> index = input_number(inputs, "calib.index");
    // Written as !(x >= 0) so that NaN is refused too; the trunc test refuses fractions such as
    // 2.5.
    if (!index || !(*index >= 0) || *index != std::trunc(*index)) throw BadInput("calib.index: not a point");
    return answer(id, access::remove_calibration_point(id, static_cast<std::size_t>(*index)));
}

void register_calibration_handlers() {
    register_handler("calibration_state", calibration_state_handler);
    register_handler("calibration_add", calibration_add_handler);
    register_handler("calibration_remove", calibration_remove_handler);
}

}  // namespace nh3::dashboard
