/*
 * Finds the embedded files by name and hands them out compressed or inflated, with the gzip
 * helpers used for that. Lookups scan the table in order, and gz_bytes only views the embedded
 * bytes without copying. The one changing state is the cache of inflated files in raw_bytes, which
 * has its own mutex.
 */
#include "dashboard/assets.hpp"

#include <zlib.h>

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace nh3::dashboard {

const EmbeddedAsset* find_asset(std::string_view name) {
    for (std::size_t i = 0; i < EMBEDDED_ASSET_COUNT; ++i) {
        if (name == EMBEDDED_ASSETS[i].name) return &EMBEDDED_ASSETS[i];
    }
    return nullptr;
}

std::string_view gz_bytes(const EmbeddedAsset& asset) {
    return {reinterpret_cast<const char*>(asset.gz_begin), static_cast<std::size_t>(asset.gz_end - asset.gz_begin)};
}

const std::string& raw_bytes(const EmbeddedAsset& asset) {
    static std::mutex lock;
    static std::map<const EmbeddedAsset*, std::unique_ptr<std::string>> inflated;
    std::lock_guard guard(lock);
    // Keyed by address, so a copy of an asset would get its own entry. If gunzip_bytes throws, the
    // slot stays null and the next call tries again. Filled entries are never replaced or erased,
    // which keeps the returned reference valid after the lock is released.
    auto& slot = inflated[&asset];
    if (!slot) slot = std::make_unique<std::string>(gunzip_bytes(gz_bytes(asset)));
    return *slot;
}

std::string asset_url(std::string_view name) {
    const EmbeddedAsset* asset = find_asset(name);
    std::string url = "/assets/" + std::string(name);
    // An unknown name still gets an address, just without the version part.
    if (asset != nullptr) url += "?v=" + std::string(asset->sha256).substr(0, 16);
    return url;
}

std::string gzip_bytes(std::string_view bytes, int level) {
    z_stream zs{};
    // 15 window bits + 16: a gzip header rather than a bare zlib one.
    if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    std::string out;
    // Room for the worst case, so that the single deflate call with Z_FINISH can reach the end of
    // the stream.
    out.resize(deflateBound(&zs, static_cast<uLong>(bytes.size())) + 32);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    zs.avail_in = static_cast<uInt>(bytes.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    // Checked only after deflateEnd, so the throw does not leak zlib's state.
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
    return out;
}

std::string gunzip_bytes(std::string_view gz) {
    z_stream zs{};
    if (inflateInit2(&zs, 15 + 16) != Z_OK) throw std::runtime_error("inflateInit2 failed");
    std::string out;
    char buf[64 * 1024];
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    zs.avail_in = static_cast<uInt>(gz.size());
    int rc = Z_OK;
    // One pass per 64 KiB of output at most; bytes after the end of the gzip stream are ignored.
    while (rc != Z_STREAM_END) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            inflateEnd(&zs);
            throw std::runtime_error("broken gzip stream");
        }
        out.append(buf, sizeof buf - zs.avail_out);
        // Input used up with room left in the buffer means inflate is waiting for bytes that will
        // not come. With a full buffer, output may still be pending, so the loop goes round again.
        if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
            inflateEnd(&zs);
            throw std::runtime_error("truncated gzip stream");
        }
    }
    inflateEnd(&zs);
    return out;
}

}  // namespace nh3::dashboard
