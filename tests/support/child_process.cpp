#include "support/child_process.hpp"

#ifndef _WIN32

#include <cerrno>
#include <future>

#include <signal.h>
#include <sys/wait.h>

namespace marendo::testing {

std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds limit) {
    // The waitpid status, or nothing when there is no such child to wait for.
    auto ended = std::async(std::launch::async, [pid]() -> std::optional<int> {
        int status = 0;
        pid_t reaped = 0;
        do {
            reaped = ::waitpid(pid, &status, 0);
        } while (reaped < 0 && errno == EINTR);
        if (reaped != pid) return std::nullopt;
        return status;
    });
    if (ended.wait_for(limit) != std::future_status::ready) {
        ::kill(pid, SIGKILL);
        ended.wait();
        return std::nullopt;
    }
    const std::optional<int> status = ended.get();
    if (!status) return -1;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

}  // namespace marendo::testing

#endif
