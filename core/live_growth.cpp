#include "core/live_growth.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <unordered_set>

namespace nh3::core {

namespace {

struct Growth {
    std::mutex lock;
    std::condition_variable changed;
    std::unordered_set<std::string> grown;
    std::vector<std::string> order;  // first poke order, so that files are served as they came
    bool woken = false;
};

// Lives until exit: the intake may poke while the process ends.
Growth& growth() {
    static auto* g = new Growth;
    return *g;
}

}  // namespace

void live_file_grew(std::string_view file_name) {
    Growth& g = growth();
    {
        std::lock_guard lock(g.lock);
        if (!g.grown.emplace(file_name).second) return;  // already waiting to be taken
        g.order.emplace_back(file_name);
    }
    g.changed.notify_one();
}

std::vector<std::string> wait_live_growth(std::chrono::milliseconds timeout) {
    Growth& g = growth();
    std::unique_lock lock(g.lock);
    g.changed.wait_for(lock, timeout, [&] { return !g.order.empty() || g.woken; });
    g.woken = false;
    std::vector<std::string> names;
    names.swap(g.order);
    g.grown.clear();
    return names;
}

void wake_live_growth_waiter() {
    Growth& g = growth();
    {
        std::lock_guard lock(g.lock);
        g.woken = true;
    }
    g.changed.notify_all();
}

namespace {
std::atomic<void (*)(std::string_view)> FIRST_APPEND_HOOK{nullptr};
}  // namespace

void live_file_first_append(std::string_view file_name) {
    auto hook = FIRST_APPEND_HOOK.load();
    if (hook != nullptr) hook(file_name);
}

void on_live_file_first_append(void (*hook)(std::string_view file_name)) { FIRST_APPEND_HOOK.store(hook); }

}  // namespace nh3::core
