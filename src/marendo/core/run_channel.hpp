#pragma once

// How a run's worker talks to whoever shows it (the window or the exporter):
// typed messages through a queue, and the Stop flag. The worker only puts;
// the window takes without waiting, the exporter and tests may wait for one.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "marendo/core/run_outcome.hpp"

namespace marendo {

// The status line's text.
struct StatusText {
    std::string text;
};

// How far the run has read.
struct ProgressInfo {
    int done = 0;
    int total = 0;
    // Several terminals read at once: how many are done, being read and
    // waiting, for the status line beside the figures; empty otherwise.
    std::string terminals{};
};

// One message of the worker; a RunOutcome is always its last.
using WorkerMessage = std::variant<StatusText, LogLine, ProgressInfo, RunOutcome>;

// Unbounded first-in-first-out queue, safe across threads.
class MessageQueue final {
public:
    void put(WorkerMessage message) {
        {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(message));
        }
        arrived_.notify_all();
    }
    std::optional<WorkerMessage> try_take() {
        std::lock_guard lock(mutex_);
        if (items_.empty()) return std::nullopt;
        WorkerMessage front = std::move(items_.front());
        items_.pop_front();
        return front;
    }
    // The first message, waiting up to `limit` for one to arrive.
    std::optional<WorkerMessage> take_within(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        if (!arrived_.wait_for(lock, limit, [this] { return !items_.empty(); }))
            return std::nullopt;
        WorkerMessage front = std::move(items_.front());
        items_.pop_front();
        return front;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<WorkerMessage> items_;
};

class StopFlag final {
public:
    void set() { flag_.store(true); }
    void clear() { flag_.store(false); }
    bool is_set() const { return flag_.load(); }

private:
    std::atomic<bool> flag_{false};
};

// The window and a running worker share these; the worker holds its own
// reference so they stay valid however long it outlives the window.
struct RunChannel {
    StopFlag stop_flag;
    MessageQueue messages;
};

}  // namespace marendo
