#pragma once

// Per-thread caches without a destructor on Windows. The MinGW-w64 runtime
// ends a thread by freeing its emulated thread-local storage and running the
// destructors of its thread_local objects in an order that can free the same
// memory twice: the thread then crashes or hangs on its way out, after its
// work is done. There each thread's cache is made once and left to the end of
// the process (a few kilobytes per thread a program starts); elsewhere it is
// an ordinary thread_local object.

namespace marendo {

template <class T>
T& thread_cache() {
#ifdef _WIN32
    thread_local T* object = nullptr;
    if (object == nullptr) object = new T();
    return *object;
#else
    thread_local T object;
    return object;
#endif
}

}  // namespace marendo
