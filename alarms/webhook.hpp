#pragma once
// The alarm web hook: each change is POSTed as JSON to one URL (http or https), in order, on a
// thread of its own, so that nothing else ever waits on the receiver. A receiver that is down is
// tried again with a growing pause (at most a minute), for at least an hour per message; failures
// are logged once a minute, not per try.
#include <chrono>
#include <string>

namespace nh3::alarms {

struct WebhookOptions {
    std::chrono::seconds keep_for{24 * 3600};  // a message still not taken after this is let go
    std::chrono::milliseconds first_pause{500};
    std::chrono::milliseconds max_pause{60'000};
    std::chrono::seconds log_period{60};
};

// Starts the thread; does nothing for an empty URL.
void start_webhook(const std::string& url, WebhookOptions options = {});
void stop_webhook();
// Queues a body (any thread, never blocks on the network).
void post_webhook(std::string body);

}  // namespace nh3::alarms
