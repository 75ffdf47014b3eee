#pragma once
// Runs a task to its end on a loop, for tests: a task that does not return is a test failure.

#include <gtest/gtest.h>

#include <exception>
#include <type_traits>
#include <utility>

#include "base/async/loop.hpp"

namespace veskaloom::test {

template <typename T>
T run(async::Loop& loop, async::Task<T> main) {
    Outcome<T, async::JoinError> end = loop.block_on(std::move(main));
    if constexpr (std::is_void_v<T>) {
        if (!end) ADD_FAILURE() << "the task did not return";
    } else {
        if (end) return end.release_value();
        ADD_FAILURE() << "the task did not return";
        if constexpr (std::is_default_constructible_v<T>) return T();
        std::terminate();
    }
}

}  // namespace veskaloom::test
