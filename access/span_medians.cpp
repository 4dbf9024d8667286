/*
 * Takes the medians of R2, T and RH over the rows of one board's live file whose PC time lies
 * between two bounds, both included. The live view gives either a stored history, where the span
 * is one index range, or a plain table, which is scanned row by row. Both paths fill three lists
 * with one value per row, and median_of drops what is not finite.
 */
#include "access/span_medians.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "access/live_state.hpp"
#include "access/live_tail.hpp"
#include "core/device_id.hpp"

namespace nh3::access {

double median_of(std::vector<double> values) {
    std::erase_if(values, [](double v) { return !std::isfinite(v); });
    if (values.empty()) return std::nan("");
    const std::size_t mid = values.size() / 2;
    // A full sort is not needed: this puts the upper middle value at mid and nothing larger before
    // it, so the lower middle is the largest of the front part. For 4, 1, 3, 2 the upper is 3, the
    // lower 2 and the result 2.5.
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid), values.end());
    const double upper = values[mid];
    if (values.size() % 2 == 1) return upper;
    const double lower = *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid));
    return lower + (upper - lower) / 2;
}

SpanMedians span_medians(std::string_view id, DateTime from, DateTime to) {
    SpanMedians out;
    out.r2_ohm = out.t_c = out.rh_pct = std::nan("");
    auto path = core::live_file_path(id);
    std::error_code ec;
    if (!path || !std::filesystem::exists(*path, ec) || to < from) return out;
    LiveView view = live_view(*path, id);
    std::vector<double> r2, t, rh;
    if (view.history != nullptr) {
        const History& h = *view.history;
        const std::size_t first = std::max(h.shown_first(), h.first_at_or_after(from));
        // The end is exclusive, so to + 1 keeps rows at exactly `to`. The outer max keeps end -
        // first from wrapping below zero when the span holds no row.
        const std::size_t end =
            std::max(first, std::min(h.dated_end(), h.first_at_or_after(to == NO_PC_TIME ? to : to + 1)));
        auto take = [&](std::string_view name, std::vector<double>& into) {
            const NumberColumn* n = h.number(name);
            for (std::size_t i = first; i < end; ++i) into.push_back(h.value_at(n, i));
        };
        take("r2_ohm", r2);
        take("t_c", t);
        take("rh_pct", rh);
        out.rows = end - first;
    } else if (view.table) {
        const Table& table = *view.table;
        const Column* pc = table.find("t_pc");
        if (pc == nullptr || pc->kind != Kind::DateTime) return out;
        const Column* cr2 = table.find("r2_ohm");
        const Column* ct = table.find("t_c");
        const Column* crh = table.find("rh_pct");
        for (std::size_t r = 0; r < table.rows; ++r) {
            if (!pc->valid[r] || pc->integer[r] < from || pc->integer[r] > to) continue;
            // A missing column gives NaN, so the row still counts in rows.
            r2.push_back(cr2 ? cr2->as_double(r) : std::nan(""));
            t.push_back(ct ? ct->as_double(r) : std::nan(""));
            rh.push_back(crh ? crh->as_double(r) : std::nan(""));
            ++out.rows;
        }
    }
    out.r2_ohm = median_of(std::move(r2));
    out.t_c = median_of(std::move(t));
    out.rh_pct = median_of(std::move(rh));
    return out;
}

}  // namespace nh3::access
