/*
 * Computes NH3 from raw R2, T and RH in two ways: row by row over a history, or as a whole column
 * on a copy of a table. Both end in the same `nh3_ppm`. The table path picks each board's
 * calibration through `curve_of`, while the history path is handed one by its caller.
 */
#include "access/nh3_column.hpp"

#include <cmath>
#include <limits>

#include "access/shaping.hpp"
#include "ammonia/calibration.hpp"

namespace nh3::access {

namespace {

double value_of(const Column* c, std::size_t r) {
    return c == nullptr ? std::numeric_limits<double>::quiet_NaN() : c->as_double(r);
}

}  // namespace

const ammonia::Calibration* curve_of(const CalibrationSet& set, std::string_view id) {
    const ammonia::Calibration* c = calibration_of(set, id);
    return c != nullptr && ammonia::has_curve(*c) ? c : nullptr;
}

// Keeps references and column pointers, not copies: the history and the calibration must outlive
// this object.
StoredNh3::StoredNh3(const History& h, const ammonia::Calibration& c)
    : history(h), curve(c), r2(h.number("r2_ohm")), t(h.number("t_c")), rh(h.number("rh_pct")) {}

double StoredNh3::at(std::size_t stored_row) const {
    auto value = [&](const NumberColumn* n) { return history.value_at(n, stored_row); };
    return ammonia::nh3_ppm(curve, value(r2), value(t), value(rh));
}

TablePtr with_nh3_column(const TablePtr& table, const CalibrationSet& set, std::string_view id) {
    if (!table || table->empty() || set.boards.empty()) return table;
    const Column* dev = table->find("deviceId");
    const Column* r2 = table->find("r2_ohm");
    const Column* t = table->find("t_c");
    const Column* rh = table->find("rh_pct");
    Column nh3;
    nh3.name = std::string(NH3_COLUMN);
    nh3.kind = Kind::Real;
    nh3.real.assign(table->rows, std::numeric_limits<double>::quiet_NaN());
    // Set once a row's board has a curve, even if the ppm itself comes out NaN.
    bool any = false;
    // Rows of one board come in runs: look the calibration up once per run.
    std::string_view run_id;
    const ammonia::Calibration* run_curve = nullptr;
    // Tells the first row apart from a run whose id is empty, which would equal the initial
    // `run_id`. Ids A, A, B, A cost three lookups.
    bool looked = false;
    for (std::size_t r = 0; r < table->rows; ++r) {
        std::string_view row_id = id;
        if (row_id.empty()) {
            if (dev == nullptr || dev->kind != Kind::Text || !dev->valid[r]) continue;
            row_id = dev->text[r];
        }
        if (!looked || row_id != run_id) {
            run_id = row_id;
            run_curve = curve_of(set, row_id);
            looked = true;
        }
        if (run_curve == nullptr) continue;
        any = true;
        nh3.real[r] = ammonia::nh3_ppm(*run_curve, value_of(r2, r), value_of(t, r), value_of(rh, r));
    }
    if (!any) return table;
    // The input table is shared and const, so the column goes into a copy; an existing one is
    // replaced in its place.
    auto out = std::make_shared<Table>(*table);
    if (Column* old = out->find(NH3_COLUMN)) {
        *old = std::move(nh3);
    } else {
        out->columns.push_back(std::move(nh3));
    }
    return out;
}

}  // namespace nh3::access
