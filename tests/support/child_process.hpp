#pragma once

#ifndef _WIN32

#include <chrono>
#include <optional>

#include <sys/types.h>

namespace marendo::testing {

// Waits up to `limit` for the child `pid` to end, blocked in waitpid rather
// than polling: its exit code, or -1 when a signal ended it. A child still
// running by then is killed (SIGKILL) and reaped, and nothing comes back.
std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds limit);

}  // namespace marendo::testing

#endif
