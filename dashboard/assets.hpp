#pragma once
// The page's files, compiled into the program gzip-compressed (see dashboard/CMakeLists.txt).
#include <cstddef>
#include <string>
#include <string_view>

namespace nh3::dashboard {

struct EmbeddedAsset {
    const char* name;          // served as /assets/<name>
    const char* content_type;  // without charset
    const unsigned char* gz_begin;
    const unsigned char* gz_end;
    std::size_t raw_size;
    const char* sha256;  // of the gzip form
};

extern const EmbeddedAsset EMBEDDED_ASSETS[];
extern const std::size_t EMBEDDED_ASSET_COUNT;

// The asset of that exact name, or null. Names are compared as they are: nothing is decoded.
const EmbeddedAsset* find_asset(std::string_view name);
std::string_view gz_bytes(const EmbeddedAsset& asset);
// The uncompressed bytes, inflated on first use and kept.
const std::string& raw_bytes(const EmbeddedAsset& asset);
// "/assets/<name>?v=<hash>": a new build gives a new address, so answers can be cached for long.
std::string asset_url(std::string_view name);

// gzip form of the bytes (level 1 fastest .. 9 smallest), and back. gunzip throws
// std::runtime_error on a broken stream.
std::string gzip_bytes(std::string_view bytes, int level);
std::string gunzip_bytes(std::string_view gz);

}  // namespace nh3::dashboard
