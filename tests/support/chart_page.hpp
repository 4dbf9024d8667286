#pragma once
// A page that keeps its board charts between ticks, as station.js does: it holds the traces of
// the last whole answer, applies each change to them, and sends back its revision with its
// points and the last point of each trace.
#include <cstddef>
#include <stdexcept>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace nh3::testsupport {

struct ChartPage {
    // Each chart's traces, each with its x and y.
    std::vector<std::vector<std::pair<nlohmann::json, nlohmann::json>>> charts;
    nlohmann::json rev = nlohmann::json::object();

    // The traces of a whole answer's outputs.
    static std::vector<std::vector<std::pair<nlohmann::json, nlohmann::json>>> charts_of(
        const nlohmann::json& outputs) {
        std::vector<std::vector<std::pair<nlohmann::json, nlohmann::json>>> out;
        for (const nlohmann::json& area : outputs.at("tab-content.children").at("children")) {
            auto& traces = out.emplace_back();
            for (const nlohmann::json& t : area.at("figure").at("data")) traces.emplace_back(t.at("x"), t.at("y"));
        }
        return out;
    }

    // What the page sends as chart_rev.data.
    nlohmann::json held() const {
        if (!rev.contains("n") || charts.empty() || charts[0].empty()) return nlohmann::json::object();
        nlohmann::json lasty = nlohmann::json::array();
        for (const auto& traces : charts) {
            nlohmann::json ys = nlohmann::json::array();
            for (const auto& [x, y] : traces) ys.push_back(y.empty() ? nlohmann::json() : y.back());
            lasty.push_back(ys);
        }
        nlohmann::json out = rev;
        out["points"] = charts[0][0].first.size();
        out["lastx"] = charts[0][0].first.back();
        out["lasty"] = lasty;
        return out;
    }

    // Takes a render_tab answer's outputs: the whole charts or their change. True for a change.
    bool take(const nlohmann::json& outputs) {
        const bool change = outputs.contains("tab-content.change");
        if (change) {
            apply(outputs.at("tab-content.change"));
        } else {
            charts = charts_of(outputs);
        }
        rev = outputs.at("chart_rev.data");
        return change;
    }

    // Drop at the start, trim at the end, the head's new values, then the points appended.
    void apply(const nlohmann::json& change) {
        const std::size_t drop = change.at("drop"), trim = change.at("trim"), head = change.at("head");
        if (change.at("charts").size() != charts.size()) throw std::runtime_error("a change for other charts");
        for (std::size_t c = 0; c < charts.size(); ++c) {
            if (change["charts"][c].size() != charts[c].size()) throw std::runtime_error("a change for other traces");
            for (std::size_t t = 0; t < charts[c].size(); ++t) {
                auto& [x, y] = charts[c][t];
                const nlohmann::json& sent = change["charts"][c][t];
                if (x.size() < drop + trim + head) throw std::runtime_error("a change longer than the trace");
                x.erase(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(drop));
                y.erase(y.begin(), y.begin() + static_cast<std::ptrdiff_t>(drop));
                x.erase(x.end() - static_cast<std::ptrdiff_t>(trim), x.end());
                y.erase(y.end() - static_cast<std::ptrdiff_t>(trim), y.end());
                for (std::size_t k = 0; k < head; ++k) y[k] = sent.at("head")[k];
                for (const nlohmann::json& v : change.at("x")) x.push_back(v);
                for (const nlohmann::json& v : sent.at("y")) y.push_back(v);
            }
        }
    }
};

}  // namespace nh3::testsupport
