#pragma once
// The follower of the live files: one thread that, each time the intake says a live file grew,
// brings that file's tail up to date (its history with it) and wakes the subscribers. Every
// station-side job that needs each new row (recording, forwarding, ...) subscribes here and never
// opens a live file itself.
//
// A subscriber keeps its own position in each live file and takes the rows after it, in file
// order, on its own thread: one that falls behind, blocks or throws slows neither the intake, nor
// the page, nor another subscriber. A file that is replaced, shrinks, or vanishes and comes back
// is a new generation: the subscriber says where to start in it (start_at).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/live_reader.hpp"

namespace nh3::access {

// A row as the follower hands it: end offset, field texts, and whether it is a new reading.
using FollowedRow = CutRow;

// New rows of one live file, in file order.
struct FollowedRows {
    std::string file_name;  // "live_<id>.csv"
    std::string device_id;
    std::uint64_t generation = 0;
    std::shared_ptr<const std::vector<std::string>> columns;  // the file's header
    std::uint64_t begin = 0;  // offset of the first row (the end of the rows handed before)
    std::uint64_t end = 0;    // offset after the last one
    std::vector<FollowedRow> rows;
};

// A live file a subscriber meets: for the first time, or again as a new generation.
struct FileStart {
    std::string file_name;
    std::string device_id;
    std::uint64_t generation = 0;
    bool again = false;     // the subscriber followed an earlier generation of it
    std::uint64_t end = 0;  // where its complete lines end now
};

struct SubscriberOptions {
    std::string name;  // for log lines
    // The offset (a line boundary) to start from in a file met; unset: from its start, every row.
    std::function<std::uint64_t(const FileStart&)> start_at;
};

struct Subscription;
using SubscriptionPtr = std::shared_ptr<Subscription>;

// Starts the follower's thread over the data folder (its live files are read once now) and hooks
// its stop into the station's orderly stop. Call once, before the intake starts.
void start_follower();
// Ends the follower's thread (tests; the station ends with the process).
void stop_follower();
// Whether the thread runs.
bool follower_running();

// Pull style: the caller's own thread waits and takes.
SubscriptionPtr subscribe(SubscriberOptions options);
void unsubscribe(const SubscriptionPtr& s);
// Waits until a followed file moved since the last take, at most `timeout`; true when it did.
bool wait_for_rows(const SubscriptionPtr& s, std::chrono::milliseconds timeout);
// Ends a wait at once (the subscriber stopping).
void wake(const SubscriptionPtr& s);
// The rows after the subscriber's positions, at most `max_rows`, file by file in turn so
// a long backlog starves no file; the positions move past them.
std::vector<FollowedRows> take_rows(const SubscriptionPtr& s, std::size_t max_rows);
// Sets the subscriber's position in a file of that generation back (or on) to `offset`, a line
// boundary: rows after it are handed again.
void rewind(const SubscriptionPtr& s, std::string_view file_name, std::uint64_t generation, std::uint64_t offset);
// Lines between the positions given per file name and the ends of the followed files (files not
// named count from their start, without their header line): how many rows wait, about.
std::uint64_t rows_after(const std::vector<std::pair<std::string, std::uint64_t>>& positions);

// Push style: a thread of its own hands every batch to `on_rows`, in file order. An exception
// thrown by it is logged and those rows are passed. Stopped by stop_subscriber.
SubscriptionPtr run_subscriber(SubscriberOptions options, std::function<void(const FollowedRows&)> on_rows);
void stop_subscriber(const SubscriptionPtr& s);

// The bytes before `offset` in the live file `file_name` (at most `n`), for a subscriber that
// keeps a check of where it stood; nothing when the file is shorter or cannot be read.
std::optional<std::string> live_bytes_before(std::string_view file_name, std::uint64_t offset, std::size_t n);
// The same while the file is still the generation given (not replaced meanwhile).
std::optional<std::string> live_bytes_before(std::string_view file_name, std::uint64_t generation, std::uint64_t offset,
                                             std::size_t n);

// Where the complete lines of a live file end now (0 when it is not followed yet).
std::uint64_t live_end(std::string_view file_name);

}  // namespace nh3::access
