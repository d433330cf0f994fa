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

// A thread with a stack of `stack_bytes` (rounded up to what the platform
// accepts) that is joined rather than left to end on its own: once join() or
// the destructor has returned, the thread has done everything it does on its
// way out, its thread-local objects' destructors and the C runtime's own
// clean-up included. A program must not end while one of its threads is
// still on that way out: the end of the process cuts the thread short
// wherever it is, which on Windows can leave the C runtime's thread data
// half freed or one of its locks held, and the program then crashes or hangs
// after its work is done. An exception that leaves `body` ends the program,
// as with std::thread. std::system_error when no thread can be made; `body`
// has then not run.
class StackThread final {
public:
    StackThread(std::function<void()> body, std::size_t stack_bytes);
    ~StackThread();
    StackThread(const StackThread&) = delete;
    StackThread& operator=(const StackThread&) = delete;

    // Waits for the thread to end; does nothing the second time.
    void join();

private:
    void* handle_ = nullptr;     // Windows: the thread's handle
    unsigned long long id_ = 0;  // elsewhere: the pthread_t
    bool joinable_ = false;
};

}  // namespace marendo
