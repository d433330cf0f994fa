/*
 * Runs a callable on a new thread with a requested stack size, through _beginthreadex on Windows
 * and pthreads elsewhere. Each entry point wraps the callable in a heap-allocated Start and passes
 * it to launch; they differ in whether the thread is detached, held by a StackThread until join,
 * or waited for at once. A failed launch still owns the Start, frees it and throws
 * std::system_error.
 */
#include "marendo/base/thread_stack.hpp"

#include <cerrno>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <process.h>
#include <windows.h>
#else
#include <limits.h>
#include <pthread.h>
#include <unistd.h>
#endif

namespace marendo {

namespace {

struct Start {
    std::function<void()> body;
};

#ifdef _WIN32

unsigned __stdcall thread_main(void* data) {
    // Takes over the Start that launch gives up, so the callable and its captures are destroyed on
    // this thread once the body ends.
    std::unique_ptr<Start> start(static_cast<Start*>(data));
    start->body();
    return 0;
}

// The handle of a running thread; the caller closes it.
HANDLE launch(std::unique_ptr<Start> start, std::size_t stack_bytes) {
    // The size is the reserved stack, not only its first commit.
    const uintptr_t handle =
        _beginthreadex(nullptr, static_cast<unsigned>(stack_bytes), thread_main, start.get(),
                       STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (handle == 0) throw std::system_error(errno, std::generic_category(), "_beginthreadex");
    start.release();  // the thread owns it now
    return reinterpret_cast<HANDLE>(handle);
}

#else

void* thread_main(void* data) {
    // Takes ownership as the Windows version does; the matching release is in launch, after
    // pthread_create has succeeded.
    std::unique_ptr<Start> start(static_cast<Start*>(data));
    start->body();
    return nullptr;
}

pthread_t launch(std::unique_ptr<Start> start, std::size_t stack_bytes) {
    pthread_attr_t attributes;
    int error = pthread_attr_init(&attributes);
    if (error != 0) throw std::system_error(error, std::generic_category(), "pthread_attr_init");
    const auto least = static_cast<std::size_t>(PTHREAD_STACK_MIN);
    // pthread_attr_setstacksize refuses sizes below PTHREAD_STACK_MIN, and some systems also
    // refuse sizes that are not whole pages. With 4096-byte pages, 100000 is rounded up to 102400.
    std::size_t size = stack_bytes < least ? least : stack_bytes;
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    if (page > 0) size = (size + page - 1) / page * page;
    error = pthread_attr_setstacksize(&attributes, size);
    pthread_t thread{};
    if (error == 0) error = pthread_create(&thread, &attributes, thread_main, start.get());
    // Destroyed before the error is examined, so success and failure both release the attributes.
    pthread_attr_destroy(&attributes);
    if (error != 0) throw std::system_error(error, std::generic_category(), "pthread_create");
    start.release();  // the thread owns it now
    return thread;
}

#endif

}  // namespace

void start_detached_thread(std::function<void()> body, std::size_t stack_bytes) {
    auto start = std::make_unique<Start>(Start{std::move(body)});
#ifdef _WIN32
    // Closing the handle only gives up access to the thread, which runs on. Nothing waits for the
    // body, so whatever it refers to must outlive it.
    CloseHandle(launch(std::move(start), stack_bytes));
#else
    pthread_detach(launch(std::move(start), stack_bytes));
#endif
}

StackThread::StackThread(std::function<void()> body, std::size_t stack_bytes) {
    auto start = std::make_unique<Start>(Start{std::move(body)});
#ifdef _WIN32
    handle_ = launch(std::move(start), stack_bytes);
#else
    // The thread id is kept as an integer and cast back in join, so it has to fit.
    static_assert(sizeof(pthread_t) <= sizeof id_);
    id_ = static_cast<unsigned long long>(launch(std::move(start), stack_bytes));
#endif
    joinable_ = true;
}

StackThread::~StackThread() {
    // Blocks until the body has returned.
    join();
}

void StackThread::join() {
    if (!joinable_) return;
    // Cleared first, so a later join or the destructor returns at once and the thread is not
    // joined twice.
    joinable_ = false;
#ifdef _WIN32
    WaitForSingleObject(static_cast<HANDLE>(handle_), INFINITE);
    CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = nullptr;
#else
    pthread_join(static_cast<pthread_t>(id_), nullptr);
#endif
}

void run_on_thread(std::function<void()> body, std::size_t stack_bytes) {
    std::exception_ptr failure;
    // Capturing locals by reference works because this function waits for the thread before
    // returning.
    auto start = std::make_unique<Start>(Start{[&body, &failure] {
        try {
            body();
        } catch (...) {
            failure = std::current_exception();
        }
    }});
#ifdef _WIN32
    const HANDLE thread = launch(std::move(start), stack_bytes);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
#else
    pthread_join(launch(std::move(start), stack_bytes), nullptr);
#endif
    // Read only after the wait, when the thread can no longer write it; the body's exception then
    // continues in the caller.
    if (failure) std::rethrow_exception(failure);
}

}  // namespace marendo
