/*
 * Delivers queued bodies to one URL by HTTP POST, one at a time and in order. post_webhook() only
 * adds to the queue and wakes the thread, which tries the front message until it is taken or let
 * go, and releases the lock during each attempt. The queue lives in memory, so messages still
 * waiting at a stop are dropped.
 */
#include "alarms/webhook.hpp"

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/log.hpp"

namespace nh3::alarms {

namespace {

using Clock = std::chrono::steady_clock;

// More than this many messages waiting: the oldest are let go (said in the log).
constexpr std::size_t MAX_WAITING = 100'000;

struct Message {
    std::string body;
    Clock::time_point queued;
};

struct Hook {
    std::string url;
    WebhookOptions options;
    std::mutex lock;
    std::condition_variable changed;
    std::deque<Message> waiting;
    bool stop = false;
    std::thread thread;
};

Hook* HOOK = nullptr;

// Without a write function libcurl prints the answer to standard output. Returning less than it
// was given would make the transfer fail.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// One attempt: empty when the receiver took it (a 2xx answer), else why not.
std::string post_once(CURL* curl, const std::string& url, const std::string& body) {
    // Clears the options of the last attempt but keeps open connections for reuse.
    curl_easy_reset(curl);
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // libcurl does not copy this text, so it must stay in place until the transfer ends.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    const CURLcode rc = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    if (rc != CURLE_OK) return curl_easy_strerror(rc);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status >= 300) return "réponse HTTP " + std::to_string(status);
    return {};
}

void run(Hook& H) {
    CURL* curl = curl_easy_init();
    auto pause = H.options.first_pause;
    Clock::time_point last_log{};
    std::size_t failed_since_log = 0;
    std::unique_lock lock(H.lock);
    while (!H.stop) {
        H.changed.wait(lock, [&] { return H.stop || !H.waiting.empty(); });
        if (H.stop) break;
        // Messages waiting longer than they are kept for are let go, oldest first.
        std::size_t let_go = 0;
        // Messages stand in the order of their queued times, so the loop can end at the first one
        // young enough.
        while (!H.waiting.empty() &&
               (Clock::now() - H.waiting.front().queued > H.options.keep_for || H.waiting.size() > MAX_WAITING)) {
            H.waiting.pop_front();
            ++let_go;
        }
        if (let_go > 0) core::log_line("ALARME", "web hook: " + std::to_string(let_go) + " message(s) abandonné(s)");
        if (H.waiting.empty()) continue;
        // Copied, because the queue may change once the lock is released. The front stays the same
        // message meanwhile: other threads only add at the back.
        const std::string body = H.waiting.front().body;
        lock.unlock();
        const std::string failure = curl != nullptr ? post_once(curl, H.url, body) : "libcurl indisponible";
        lock.lock();
        if (failure.empty()) {
            H.waiting.pop_front();
            pause = H.options.first_pause;
            if (failed_since_log > 0) {
                core::log_line("ALARME", "web hook: le destinataire répond de nouveau");
                failed_since_log = 0;
            }
            continue;
        }
        ++failed_since_log;
        if (Clock::now() - last_log >= H.options.log_period) {
            last_log = Clock::now();
            core::log_line("ALARME", "web hook: échec (" + failure + "), " + std::to_string(H.waiting.size()) +
                                         " message(s) en attente, nouvel essai");
        }
        // Only a stop cuts the pause short, not a new message. With the default options the pauses
        // are 0.5, 1, 2, 4, 8, 16, 32 and then 60 s, until a success brings back the first.
        H.changed.wait_for(lock, pause, [&] { return H.stop; });
        pause = std::min(pause * 2, H.options.max_pause);
    }
    lock.unlock();
    if (curl != nullptr) curl_easy_cleanup(curl);
}

}  // namespace

void start_webhook(const std::string& url, WebhookOptions options) {
    if (url.empty() || HOOK != nullptr) return;
    // Done before the thread exists, so that the global setup is complete when it first uses
    // libcurl.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    HOOK = new Hook;
    HOOK->url = url;
    HOOK->options = options;
    HOOK->thread = std::thread([h = HOOK] { run(*h); });
}

void stop_webhook() {
    Hook* h = HOOK;
    if (h == nullptr) return;
    {
        std::lock_guard lock(h->lock);
        h->stop = true;
    }
    h->changed.notify_all();
    // Waits for an attempt under way to end. The Hook can be deleted only after this, as the
    // thread uses it to the last.
    h->thread.join();
    HOOK = nullptr;
    delete h;
}

void post_webhook(std::string body) {
    Hook* h = HOOK;
    if (h == nullptr) return;
    {
        std::lock_guard lock(h->lock);
        h->waiting.push_back(Message{std::move(body), Clock::now()});
    }
    h->changed.notify_all();
}

}  // namespace nh3::alarms
