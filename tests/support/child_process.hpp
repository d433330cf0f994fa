#pragma once

#ifndef _WIN32

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace marendo::testing {

// Waits up to `limit` for the child `pid` to end, blocked in waitpid rather
// than polling: its exit code, or -1 when a signal ended it. A child still
// running by then is killed (SIGKILL) and reaped, and nothing comes back.
std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds limit);

// Starts `program` with `args`, its output and errors into the files `out`
// and `err`, as cron or a task starts a program; `zone`, when given, is the
// computer's zone (a TZ value) for that program only. The child's pid.
pid_t spawn_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const std::filesystem::path& out, const std::filesystem::path& err,
                    const std::string& zone = {});

}  // namespace marendo::testing

#endif
