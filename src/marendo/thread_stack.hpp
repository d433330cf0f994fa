#pragma once

// Threads whose stack size the program chooses. std::thread takes whatever
// the platform gives (1 MB on Windows, 8 MB on most Linux systems), and a
// worker that reads what a terminal sends must not depend on that.

#include <cstddef>
#include <functional>

namespace marendo {

// The stack of every worker that talks to terminals.
inline constexpr std::size_t WORKER_STACK_BYTES = std::size_t{8} * 1024 * 1024;

// Runs `body` on a new detached thread with a stack of `stack_bytes` (rounded
// up to what the platform accepts). An exception that leaves `body` ends the
// program, as with std::thread. std::system_error when no thread can be made;
// `body` has then not run.
void start_detached_thread(std::function<void()> body, std::size_t stack_bytes);

// Runs `body` on a new thread with a stack of `stack_bytes` and waits for it
// to end; an exception that leaves `body` is thrown again here.
void run_on_thread(std::function<void()> body, std::size_t stack_bytes);

}  // namespace marendo
