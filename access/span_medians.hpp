#pragma once
// The medians of a board's R2, T and RH over a span of PC times: what a calibration point is
// taken from.
#include <cstddef>
#include <string_view>
#include <vector>

#include "access/table.hpp"

namespace nh3::access {

struct SpanMedians {
    double r2_ohm = 0, t_c = 0, rh_pct = 0;  // NaN where no row of the span has the value
    std::size_t rows = 0;                    // rows of the span
};

// Over the board's kept rows whose PC time lies in [from, to].
SpanMedians span_medians(std::string_view id, DateTime from, DateTime to);

// The median of the values that are numbers (NaN without any); the mean of the two middle ones
// for an even count.
double median_of(std::vector<double> values);

}  // namespace nh3::access
