#include <gtest/gtest.h>
#include <sched.h>

#include "agent/udpcheck/udp_check.hpp"
#include "platform/process.hpp"
#include "testkit/child_process.hpp"
#include "testkit/root.hpp"

namespace veskaloom::udpcheck {
namespace {

// In a network namespace of its own whose only interface is lo (up), there is no route toward
// the Internet and no LAN address.
TEST(UdpCheckNetns, OnlyLoopback) {
    VK_REQUIRE_ROOT("for a network namespace");
    test::ChildProcess child([] {
        if (::unshare(CLONE_NEWNET) != 0) return 10;
        Result<platform::ProgramOutput> up =
            platform::run_program({"/bin/ip", "link", "set", "lo", "up"}, std::chrono::seconds(10));
        if (!up || up->exit_code != 0) return 11;
        if (local_ipv4_probe()) return 12;
        if (udp_listener_check(Ipv4Address(10, 1, 2, 3), 9) != UdpPortStatus::unknown) return 13;
        if (udp_listener_check(Ipv4Address(127, 0, 0, 1), 9) != UdpPortStatus::refused) return 14;
        return 0;
    });
    EXPECT_EQ(child.wait(), 0);
}

}  // namespace
}  // namespace veskaloom::udpcheck
