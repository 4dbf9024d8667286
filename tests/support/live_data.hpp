#pragma once
// For the tests over the data folder: a data folder of the test's own, and tables read from
// live-file text.
#include <cmath>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "access/catalogue.hpp"
#include "access/table.hpp"
#include "core/settings.hpp"
#include "tests/support/station.hpp"

namespace nh3::testsupport {

// core::settings().DATA_DIR points at a fresh temporary folder while this lives, and is then set back.
class OwnDataDir {
public:
    OwnDataDir() : saved_(core::settings().DATA_DIR) { core::settings_at_start().DATA_DIR = dir_.path(); }
    ~OwnDataDir() { core::settings_at_start().DATA_DIR = saved_; }
    OwnDataDir(const OwnDataDir&) = delete;
    OwnDataDir& operator=(const OwnDataDir&) = delete;
    const std::filesystem::path& path() const { return dir_.path(); }

private:
    TempDir dir_;
    std::filesystem::path saved_;
};

// Differences between two tables, as text; empty when they are the same to the bit.
inline std::string difference(const access::Table& a, const access::Table& b) {
    if (a.rows != b.rows) return "rows " + std::to_string(a.rows) + " vs " + std::to_string(b.rows);
    if (a.columns.size() != b.columns.size()) return "column count";
    for (std::size_t c = 0; c < a.columns.size(); ++c) {
        const access::Column& x = a.columns[c];
        const access::Column& y = b.columns[c];
        std::string where = "column " + x.name;
        if (x.name != y.name) return where + " named " + y.name;
        if (x.kind != y.kind) return where + " kind";
        for (std::size_t r = 0; r < a.rows; ++r) {
            std::string at = where + " row " + std::to_string(r);
            switch (x.kind) {
                case access::Kind::Integer:
                    if (x.integer[r] != y.integer[r]) return at;
                    break;
                case access::Kind::Real: {
                    double u = x.real[r], v = y.real[r];
                    if (!(std::isnan(u) && std::isnan(v)) && std::memcmp(&u, &v, sizeof u) != 0) {
                        return at + ": " + std::to_string(u) + " vs " + std::to_string(v);
                    }
                    break;
                }
                case access::Kind::DateTime:
                    if (x.valid[r] != y.valid[r] || (x.valid[r] && x.integer[r] != y.integer[r])) return at;
                    break;
                case access::Kind::Text:
                    if (x.valid[r] != y.valid[r] || (x.valid[r] && x.text[r] != y.text[r]))
                        return at + ": " + x.text[r];
                    break;
            }
        }
    }
    return {};
}

// The table of a live file's text; throws when the text cannot be read as one.
inline access::Table parsed_live_csv(std::string_view text) {
    auto t = access::parse_live_csv(text);
    if (!t) throw std::runtime_error("parse failed");
    return *t;
}

// The column of that name; throws when the table has none.
inline const access::Column& col(const access::Table& t, std::string_view name) {
    const access::Column* c = t.find(name);
    if (c == nullptr) throw std::runtime_error("no column " + std::string(name));
    return *c;
}

}  // namespace nh3::testsupport
