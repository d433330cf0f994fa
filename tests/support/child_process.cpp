/*
 * Runs child programs on POSIX systems, with a time limit on waiting for them. spawn_program forks
 * and returns the pid, or fork's own -1 on failure; wait_for_exit takes the pid of a child not yet
 * reaped, and after it has reaped that child the number may belong to another process.
 */
#include "support/child_process.hpp"

#ifndef _WIN32

#include <cerrno>
#include <future>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace marendo::testing {

std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds limit) {
    // The waitpid status, or nothing when there is no such child to wait for.
    auto ended = std::async(std::launch::async, [pid]() -> std::optional<int> {
        int status = 0;
        pid_t reaped = 0;
        // A signal handled by this thread can interrupt waitpid with EINTR while the child still
        // runs, so the wait starts again.
        do {
            reaped = ::waitpid(pid, &status, 0);
        } while (reaped < 0 && errno == EINTR);
        if (reaped != pid) return std::nullopt;
        return status;
    });
    if (ended.wait_for(limit) != std::future_status::ready) {
        ::kill(pid, SIGKILL);
        // SIGKILL makes the blocked waitpid return, so this wait is short and leaves no zombie.
        ended.wait();
        return std::nullopt;
    }
    const std::optional<int> status = ended.get();
    // A failed waitpid gives -1 too, so only an empty result means the limit passed.
    if (!status) return -1;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

pid_t spawn_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const std::filesystem::path& out, const std::filesystem::path& err,
                    const std::string& zone) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out_fd, STDOUT_FILENO);
        ::dup2(err_fd, STDERR_FILENO);
        if (!zone.empty()) ::setenv("TZ", zone.c_str(), 1);
        const std::string path = program.string();
        std::vector<char*> argv{const_cast<char*>(path.c_str())};
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        // execv finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        ::execv(path.c_str(), argv.data());
        ::_exit(127);
    }
    return pid;
}

}  // namespace marendo::testing

#endif
