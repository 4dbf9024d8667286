#pragma once
// NH3 in ppm as a column of a board's rows: computed per row from the raw R2, T and RH by the
// board's calibration, before any smoothing. Only boards whose calibration makes a curve get it;
// live and record files never hold it.
#include <string>
#include <string_view>
#include <vector>

#include "access/calibration_store.hpp"
#include "access/live_state.hpp"
#include "access/shaping.hpp"
#include "access/table.hpp"

namespace nh3::access {

// The calibration of `id` when it makes a curve, else nothing.
const ammonia::Calibration* curve_of(const CalibrationSet& set, std::string_view id);

// NH3 of a history's stored rows from their raw R2, T and RH (the columns looked up once).
struct StoredNh3 {
    const History& history;
    const ammonia::Calibration& curve;
    const NumberColumn* r2;
    const NumberColumn* t;
    const NumberColumn* rh;
    StoredNh3(const History& h, const ammonia::Calibration& c);
    double at(std::size_t stored_row) const;
};

// The table with a real column `nh3_ppm` at the end, computed per row by each row's board
// (`deviceId`, or `id` for every row when given), missing where a board has no curve. Unchanged
// when no row's board has one.
TablePtr with_nh3_column(const TablePtr& table, const CalibrationSet& set, std::string_view id = {});

}  // namespace nh3::access
