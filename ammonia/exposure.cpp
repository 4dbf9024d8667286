/*
 * Turns readings into a dose (ppm times microseconds) and a known time, whose quotient is the
 * average. The running form holds the latest reading back, since how long it stands is settled
 * only when one with a later time comes; add_reading then closes it into both windows, which let
 * go of old intervals as their end moves on. Averages are taken at the latest reading's time,
 * without changing the windows. time_weighted_average applies the same rules to a plain list and
 * keeps no state.
 */
#include "ammonia/exposure.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace nh3::ammonia {

namespace {

constexpr double NO_VALUE = std::numeric_limits<double>::quiet_NaN();

ExposureAverage average_of(double dose, Micros known, Micros span) {
    ExposureAverage a;
    a.known = known;
    a.ppm = known > 0 ? dose / static_cast<double>(known) : NO_VALUE;
    // Whole-number test for at most a tenth unknown: over 900 s, 810 s known is complete and 809 s
    // is not.
    a.complete = known > 0 && (span - known) * 10 <= span;
    return a;
}

void resum(ExposureWindow& w) {
    w.dose = 0;
    w.known = 0;
    for (const auto& i : w.intervals) {
        w.dose += i.ppm * static_cast<double>(i.length);
        w.known += i.length;
    }
    w.dropped = 0;
}

// Adds an interval that ends at `end` and lets go of those wholly before the span ending there.
void add_interval(ExposureWindow& w, Micros start, Micros end, double ppm) {
    if (end > start) {
        w.intervals.push_back({start, end - start, ppm});
        w.dose += ppm * static_cast<double>(end - start);
        w.known += end - start;
    }
    const Micros from = end - w.span;
    // Intervals are in time order, so only the front can be too old. One that straddles the start
    // stays whole here, and window_average cuts it.
    while (!w.intervals.empty() && w.intervals.front().start + w.intervals.front().length <= from) {
        w.dose -= w.intervals.front().ppm * static_cast<double>(w.intervals.front().length);
        w.known -= w.intervals.front().length;
        w.intervals.pop_front();
        ++w.dropped;
    }
    // A resum walks fewer intervals than were dropped since the last one, so its cost spread over
    // the readings stays small; the 64 keeps short windows from resumming at nearly every drop.
    if (w.dropped > w.intervals.size() + 64) resum(w);
}

void clear(ExposureWindow& w) {
    w.intervals.clear();
    w.dose = 0;
    w.known = 0;
    w.dropped = 0;
}

}  // namespace

// `end` must be the time the window was last trimmed to, or more than the front interval could
// reach back before the span.
ExposureAverage window_average(const ExposureWindow& w, Micros end) {
    const Micros from = end - w.span;
    double dose = w.dose;
    Micros known = w.known;
    // Only the oldest interval can reach back before the span; its part before counts not.
    if (!w.intervals.empty() && w.intervals.front().start < from) {
        const Micros before = from - w.intervals.front().start;
        dose -= w.intervals.front().ppm * static_cast<double>(before);
        known -= before;
    }
    return average_of(dose, known, w.span);
}

void add_reading(ExposureState& s, Micros t, double ppm) {
    if (s.any && t == s.last_t) {
        ++s.last_count;
        if (std::isfinite(ppm)) {
            s.last_sum += ppm;
            ++s.last_values;
        }
        return;
    }
    // The reading still held back is lost too: its sums are overwritten below without becoming an
    // interval.
    if (s.any && t < s.last_t) {
        clear(s.stel);
        clear(s.twa);
    } else if (s.any) {
        // The latest reading now stands until this one, at most MAX_STANDING.
        const Micros end = std::min(t, s.last_t + MAX_STANDING);
        // Without a value no interval is added, so that time stays unknown rather than counting as
        // 0 ppm. With readings at 0 s and 100 s, the first covers 60 s and 40 s are unknown.
        if (s.last_values > 0) {
            const double value = s.last_sum / static_cast<double>(s.last_values);
            add_interval(s.stel, s.last_t, end, value);
            add_interval(s.twa, s.last_t, end, value);
        }
        // The window ends at the new reading even when nothing was added.
        add_interval(s.stel, t, t, 0);
        add_interval(s.twa, t, t, 0);
    }
    s.any = true;
    s.last_t = t;
    s.last_count = 1;
    s.last_sum = std::isfinite(ppm) ? ppm : 0;
    s.last_values = std::isfinite(ppm) ? 1 : 0;
}

ExposureAverage stel_average(const ExposureState& s) {
    if (!s.any) return average_of(0, 0, STEL_SPAN);
    return window_average(s.stel, s.last_t);
}

ExposureAverage twa_average(const ExposureState& s) {
    if (!s.any) return average_of(0, 0, TWA_SPAN);
    return window_average(s.twa, s.last_t);
}

ExposureAverage time_weighted_average(const std::vector<TimedPpm>& readings, Micros span) {
    if (readings.empty()) return average_of(0, 0, span);
    // Readings after the last backward step of the clock only, as the running form keeps them.
    std::size_t first = 0;
    for (std::size_t i = 1; i < readings.size(); ++i) {
        if (readings[i].t < readings[i - 1].t) first = i;
    }
    const Micros end = readings.back().t;
    const Micros from = end - span;
    double dose = 0;
    Micros known = 0;
    std::size_t i = first;
    while (i < readings.size()) {
        // The readings at one PC time, as their mean.
        std::size_t j = i;
        double sum = 0;
        long long values = 0;
        while (j < readings.size() && readings[j].t == readings[i].t) {
            if (std::isfinite(readings[j].ppm)) {
                sum += readings[j].ppm;
                ++values;
            }
            ++j;
        }
        // The last group has no later reading to end it and adds nothing, like the reading held
        // back in the running form.
        if (j < readings.size() && values > 0) {
            // With a span of 900 s ending at 1000 s, a reading at 80 s followed by one at 120 s
            // counts from 100 s, for 20 s.
            const Micros start = std::max(readings[i].t, from);
            const Micros stop = std::min(readings[j].t, readings[i].t + MAX_STANDING);
            if (stop > start) {
                dose += sum / static_cast<double>(values) * static_cast<double>(stop - start);
                known += stop - start;
            }
        }
        i = j;
    }
    return average_of(dose, known, span);
}

}  // namespace nh3::ammonia
