#pragma once
// For the tests over the data folder: a data folder of the test's own, and tables read from
// live-file text.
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
