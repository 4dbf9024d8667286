/*
 * Lists the boards that have a live file and reads such files tolerantly. Each good read replaces
 * the file's entry in a cache shared under CSV_CACHE_LOCK, and the cache answers when later reads
 * fail.
 */
#include "access/catalogue.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "access/storage_pool.hpp"
#include "core/live_layout.hpp"
#include "core/settings.hpp"

namespace nh3::access {

namespace {

constexpr int READ_ATTEMPTS = 2;
constexpr auto RETRY_PAUSE = std::chrono::milliseconds(30);

std::mutex CSV_CACHE_LOCK;
std::map<std::string, TablePtr> CSV_CACHE;

}  // namespace

std::vector<std::string> list_devices() {
    std::vector<std::string> ids;
    try {
        std::error_code ec;
        std::filesystem::directory_iterator it(core::settings().DATA_DIR, ec), end;
        if (ec) return {};
        for (; it != end; it.increment(ec)) {
            if (ec) return {};
            // Names that do not give a device id are passed over.
            if (auto id = core::device_id_of_live_name(it->path().filename().string())) ids.push_back(std::move(*id));
        }
    } catch (...) {
        return {};
    }
    // std::string compares bytes as unsigned: UTF-8 byte order is code-point order.
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The shared pointer is copied under the lock, so the table stays alive for the caller even if a
// newer read replaces the entry.
TablePtr cached_table(const std::filesystem::path& file) {
    std::lock_guard lock(CSV_CACHE_LOCK);
    auto it = CSV_CACHE.find(file.string());
    return it == CSV_CACHE.end() ? nullptr : it->second;
}

TablePtr _read_csv_safe(const std::filesystem::path& file) {
    for (int attempt = 0; attempt < READ_ATTEMPTS; ++attempt) {
        std::optional<Table> table;
        try {
            table = read_live_csv(file);
        } catch (...) {
            table.reset();  // out of memory or the like: a failed attempt
        }
        if (table) {
            // The deleter hands the table to the storage pool when its last holder lets go,
            // instead of simply deleting it.
            TablePtr shared(new Table(std::move(*table)), pool::recycle_table);
            TablePtr replaced;  // released after the lock: freeing a large table takes a while
            {
                std::lock_guard lock(CSV_CACHE_LOCK);
                TablePtr& entry = CSV_CACHE[file.string()];
                replaced = std::move(entry);
                entry = shared;
            }
            return shared;
        }
        std::this_thread::sleep_for(RETRY_PAUSE);
    }
    // Reached only when both attempts failed: old rows are preferred to none, and the result is
    // never null.
    TablePtr cached = cached_table(file);
    return cached ? cached : empty_table();
}

}  // namespace nh3::access
