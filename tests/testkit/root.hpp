#pragma once
// Tests that need root (other users, namespaces, TUN devices, a container) skip with their
// reason when they cannot run. Where every root test must run, VESKALOOM_REQUIRE_ROOT_TESTS=1
// turns such a skip into a failure, so that a machine that lost a privilege cannot quietly
// switch a tier off; scripts/test sets it when it runs as root, and CI always does.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace veskaloom::test {

inline bool root_tests_required() {
    const char* value = std::getenv("VESKALOOM_REQUIRE_ROOT_TESTS");
    return value != nullptr && std::string_view(value) == "1";
}

inline bool running_as_root() { return ::geteuid() == 0; }

}  // namespace veskaloom::test

// Ends the current test (in its body or SetUp) as skipped with `reason`, streamed like a
// message; a failure where root tests are required.
#define VK_SKIP_ROOT_TEST(reason)                                          \
    do {                                                                   \
        if (::veskaloom::test::root_tests_required())                      \
            FAIL() << "a test that must run here was skipped: " << reason; \
        GTEST_SKIP() << reason;                                            \
    } while (false)

// Ends the current test as skipped unless it runs as root; `what` says what root is needed for.
#define VK_REQUIRE_ROOT(what)                                                                \
    do {                                                                                     \
        if (!::veskaloom::test::running_as_root()) VK_SKIP_ROOT_TEST("needs root " << what); \
    } while (false)
