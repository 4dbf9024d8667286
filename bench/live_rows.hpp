#pragma once
// Live-file rows for benchmarks, as the intake writes them: values that vary like a board's.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "access/csv_text.hpp"
#include "core/number_text.hpp"
#include "core/settings.hpp"

namespace nh3::benchrows {

// A temporary data folder for generated live files; removed when it goes.
struct BenchFolder {
    std::filesystem::path dir;
    explicit BenchFolder(std::string_view name) {
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir = pattern;
        core::settings_at_start().DATA_DIR = dir;
    }
    ~BenchFolder() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    BenchFolder(const BenchFolder&) = delete;
    BenchFolder& operator=(const BenchFolder&) = delete;
};

// Appends the `i`-th row of a board at PC time `pc` with device time `ts`.
inline void append_live_row(std::string& text, nh3::access::DateTime pc, std::int64_t ts, std::size_t i,
                            std::string_view id) {
    std::string pc_text = nh3::access::pc_time_text(pc);
    pc_text[10] = 'T';
    text += pc_text;
    text += ',';
    core::append_integer_text(text, ts);
    double phase = static_cast<double>(i) * 0.001;
    for (double v : {std::round((32768.0 + 150.0 * std::sin(phase)) * 100) / 100,
                     std::round((15234.0 + 800.0 * std::cos(phase * 0.7)) * 1000) / 1000,
                     std::round((21.0 + 2.5 * std::sin(phase * 0.1)) * 100) / 100,
                     std::round((45.0 + 5.0 * std::cos(phase * 0.2)) * 10) / 10,
                     std::round((1013.0 + 4.0 * std::sin(phase * 0.05)) * 100) / 100,
                     std::round((3.9 - static_cast<double>(i % 1000) * 0.0002) * 1000) / 1000}) {
        text += ',';
        core::append_real_text(text, v);
    }
    text += ',';
    core::append_integer_text(text, 87 - static_cast<std::int64_t>(i % 50));
    text += ',';
    text += id;
    text += ",ws\n";
}

}  // namespace nh3::benchrows
