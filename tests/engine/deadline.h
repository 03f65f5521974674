#pragma once
// A time limit for an operation that must not hang (read a pipe, wait on a child for ever).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

namespace fixtures {

// Runs `op` on a thread of its own and gives it `seconds`: an operation that hangs fails the
// test and ends the program, which could not join the thread.
inline void within(int seconds, const std::function<void()> &op)
{
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread([op, done] {
        op();
        *done = true;
    }).detach();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!*done && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!*done) {
        ADD_FAILURE() << "the operation did not end within " << seconds << " s";
        std::fflush(nullptr);
        std::_Exit(1);
    }
}

} // namespace fixtures
