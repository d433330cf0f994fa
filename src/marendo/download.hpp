#pragma once

#include <atomic>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace marendo {

// What the download worker tells the window. The worker only puts; the UI
// thread only takes, without waiting.
struct LogLine {
    std::string text;
    std::string tag;   // "", "error" or "ok"
};
struct ProgressInfo {
    int done = 0;
    int total = 0;
};
struct DoneInfo {
    std::vector<std::filesystem::path> saved_files;
    int failed = 0;
};
using WorkerPayload = std::variant<std::string, LogLine, ProgressInfo, DoneInfo>;
struct WorkerMessage {
    std::string kind;   // "status", "log", "progress", "done"
    WorkerPayload payload;
};

// Unbounded first-in-first-out queue, safe across threads.
class MessageQueue final {
public:
    void put(WorkerMessage message) {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(message));
    }
    std::optional<WorkerMessage> try_take() {
        std::lock_guard lock(mutex_);
        if (items_.empty()) return std::nullopt;
        WorkerMessage front = std::move(items_.front());
        items_.pop_front();
        return front;
    }

private:
    std::mutex mutex_;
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
