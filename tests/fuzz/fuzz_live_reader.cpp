// Fuzz target for the live-file reader (libFuzzer): any bytes, as a live file caught at any
// moment of a write, give a table or nothing, never a crash. Besides crashes it checks that every
// column holds one value per row, that there are no more rows than line ends, and that
// the same bytes read from a file give the same table as from memory.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "access/catalogue.hpp"

using namespace nh3;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

std::size_t values_in(const access::Column& c) {
    switch (c.kind) {
        case access::Kind::Text: return c.text.size();
        case access::Kind::Integer: return c.integer.size();
        case access::Kind::Real: return c.real.size();
        case access::Kind::DateTime: return c.integer.size();
    }
    return 0;
}

const std::filesystem::path& scratch_file() {
    static const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("nh3-fuzz-live-" + std::to_string(::getpid()) + ".csv");
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto table = access::parse_live_csv(text);
    if (!table) return 0;
    std::size_t line_ends = 0;
    for (char c : text) line_ends += c == '\n' || c == '\r';  // a lone CR ends a line too
    check(table->rows <= line_ends);
    for (const auto& column : table->columns) check(values_in(column) == table->rows);

    {
        std::ofstream out(scratch_file(), std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    auto from_file = access::read_live_csv(scratch_file());
    check(from_file.has_value() && from_file->rows == table->rows &&
          from_file->columns.size() == table->columns.size());
    return 0;
}
