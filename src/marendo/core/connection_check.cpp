#include "marendo/core/connection_check.hpp"

#include <atomic>
#include <exception>
#include <utility>

#include "marendo/base/thread_stack.hpp"

namespace marendo {

namespace {

// A plain counter with static storage: it outlives every thread that counts
// itself in it, also one still running while the program ends.
std::atomic<int> running_checks{0};

}  // namespace

std::optional<ConnectionCheck> PendingCheck::result() const {
    std::lock_guard lock(mutex_);
    return result_;
}

void PendingCheck::finish(ConnectionCheck check) {
    std::lock_guard lock(mutex_);
    result_ = std::move(check);
}

std::shared_ptr<const PendingCheck> start_connection_check(Device device, std::int64_t timeout,
                                                           CheckFunction check) {
    auto pending = std::make_shared<PendingCheck>();
    running_checks.fetch_add(1);
    try {
        // The same stack as the download worker: the test reads what a
        // terminal sends with the same code.
        start_detached_thread(
            [pending, device = std::move(device), timeout, check = std::move(check)] {
                struct CountOut {
                    ~CountOut() { running_checks.fetch_sub(1); }
                } count_out;
                ConnectionCheck outcome;
                try {
                    outcome = check(device, timeout);
                } catch (const std::exception& failure) {
                    outcome.error = failure.what();
                } catch (...) {
                    outcome.error = UNKNOWN_FAILURE;
                }
                pending->finish(std::move(outcome));
            },
            WORKER_STACK_BYTES);
    } catch (...) {
        running_checks.fetch_sub(1);
        throw;
    }
    return pending;
}

int running_connection_checks() {
    return running_checks.load();
}

}  // namespace marendo
