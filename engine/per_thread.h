#pragma once
// An object made once per thread and kept for the thread's life (scratch buffers, converters).
//
// MinGW-w64's C++ runtime (GCC 12 with winpthreads and emulated TLS) runs the destructors of
// thread_local objects after the thread's emulated TLS block has been freed: each destructor then
// works on freed memory, which corrupts the heap or jumps through a stale pointer when a worker
// thread ends (seen as crashes under Wine in every program that ends worker threads; a ten-line
// program with a thread_local std::unique_ptr shows it). On Windows the object is therefore held
// in fiber-local storage, whose callback Windows runs when the thread ends while it is still whole.
//
//     auto &buf = per_thread([] { return new std::vector<char>; });
//
// Each call site is its own object: the lambda's type tells them apart.
#include <memory>
#include <type_traits>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace parvela {

template <class Make>
auto &per_thread(Make make)
{
    using T = std::remove_pointer_t<decltype(make())>;
#ifdef _WIN32
    static const DWORD slot = FlsAlloc([](void *p) { delete static_cast<T *>(p); });
    auto *p = static_cast<T *>(FlsGetValue(slot));
    if (!p) {
        p = make();
        FlsSetValue(slot, p);
    }
    return *p;
#else
    thread_local std::unique_ptr<T> p(make());
    return *p;
#endif
}

} // namespace parvela
