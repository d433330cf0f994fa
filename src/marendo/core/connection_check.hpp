#pragma once

// The connection test on a thread of its own: a terminal that does not answer
// holds a test for the whole time-out, and the window must go on answering
// meanwhile.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "marendo/core/device_form.hpp"
#include "marendo/core/hikvision.hpp"

namespace marendo {

// The outcome of one test started in the background. The thread and whoever
// started the test share it, so either may be gone first.
class PendingCheck final {
public:
    // The outcome once the test has ended; nothing before. Safe from any thread.
    std::optional<ConnectionCheck> result() const;
    // Stores the outcome; the thread's last use of the object.
    void finish(ConnectionCheck check);

private:
    mutable std::mutex mutex_;
    std::optional<ConnectionCheck> result_;
};

// How a test asks a terminal; check_connection in the program.
using CheckFunction = std::function<ConnectionCheck(const Device& device, std::int64_t timeout)>;

// Runs `check` on `device` with `timeout` seconds per request on a detached
// thread that owns its copies, and returns at once. The thread is never
// waited for: closing the window or the dialog that started it just drops
// the result. Throws std::system_error when no thread can be started.
std::shared_ptr<const PendingCheck> start_connection_check(Device device, std::int64_t timeout,
                                                           CheckFunction check = check_connection);

// The threads start_connection_check started that have not ended yet. The
// program ends without tearing down its libraries while one is left.
int running_connection_checks();

}  // namespace marendo
