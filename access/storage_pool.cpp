#include "access/storage_pool.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

#include "access/catalogue.hpp"

namespace nh3::access::pool {

namespace {

constexpr std::size_t MIN_SPARE = 1 << 14;  // smaller vectors are not worth keeping

struct Spares {
    std::mutex lock;
    std::vector<std::vector<std::string>> text;
    std::vector<std::vector<std::int64_t>> ints;
    std::vector<std::vector<double>> reals;
    std::vector<std::vector<std::uint8_t>> flags;
};

Spares& spares() {
    static Spares* s = new Spares;  // never destroyed: tables may be let go during exit
    return *s;
}

// The kept vector of the smallest capacity that holds `want` elements, or an empty one.
template <typename V>
V take_spare(std::vector<V>& pool, std::size_t want) {
    std::lock_guard guard(spares().lock);
    std::size_t best = pool.size();
    for (std::size_t i = 0; i < pool.size(); ++i) {
        if (pool[i].capacity() >= want && (best == pool.size() || pool[i].capacity() < pool[best].capacity())) best = i;
    }
    if (best == pool.size()) return V();
    V v = std::move(pool[best]);
    pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(best));
    return v;
}

template <typename V>
void give_spare(std::vector<V>& pool, V& v, std::size_t limit) {
    if (v.capacity() < MIN_SPARE) return;
    std::lock_guard guard(spares().lock);
    if (pool.size() < limit) {
        pool.push_back(std::move(v));
        return;
    }
    // Full: the larger vector stays.
    auto smallest =
        std::min_element(pool.begin(), pool.end(), [](const V& x, const V& y) { return x.capacity() < y.capacity(); });
    if (smallest->capacity() < v.capacity()) std::swap(*smallest, v);
}

}  // namespace

std::vector<std::string> take_text(std::size_t want) { return take_spare(spares().text, want); }
std::vector<std::int64_t> take_ints(std::size_t want) { return take_spare(spares().ints, want); }
std::vector<double> take_reals(std::size_t want) { return take_spare(spares().reals, want); }
std::vector<std::uint8_t> take_flags(std::size_t want) { return take_spare(spares().flags, want); }

void recycle_table(const Table* table) {
    std::unique_ptr<Table> t(const_cast<Table*>(table));
    try {
        Spares& s = spares();
        for (Column& c : t->columns) {
            give_spare(s.text, c.text, 6);  // the strings stay, with their buffers
            c.integer.clear();
            give_spare(s.ints, c.integer, 8);
            c.real.clear();
            give_spare(s.reals, c.real, 12);
            c.valid.clear();
            give_spare(s.flags, c.valid, 6);
        }
    } catch (...) {
        // Keeping storage is only a saving; the table goes in any case.
    }
}

}  // namespace nh3::access::pool

namespace nh3::access {

std::size_t spare_bytes() {
    using namespace pool;
    std::lock_guard guard(spares().lock);
    const Spares& s = spares();
    std::size_t bytes = 0;
    for (const auto& v : s.text) bytes += heap_bytes(v);
    for (const auto& v : s.ints) bytes += v.capacity() * sizeof(std::int64_t);
    for (const auto& v : s.reals) bytes += v.capacity() * sizeof(double);
    for (const auto& v : s.flags) bytes += v.capacity();
    return bytes;
}

}  // namespace nh3::access
