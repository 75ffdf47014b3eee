// One desktop program per session, on a real socket in a real folder: the first start serves
// show requests, a later one asks it to show its window or only ends, and the socket a dead
// instance left behind is taken over.

#include "platform/show_request.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>

#include "testkit/temp_dir.hpp"

namespace veskaloom::platform {
namespace {

using namespace std::chrono_literals;

TEST(ShowRequest, ALaterStartAsksTheFirstToShowItsWindow) {
    const test::TempDir dir;
    const auto path = dir.path() / "run" / "app-show.sock";
    InstanceClaim first = claim_single_instance(path, true);
    ASSERT_TRUE(first.first);
    ASSERT_TRUE(first.show_requests);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    std::future<bool> shown = std::async(
        std::launch::async, [&] { return static_cast<bool>(wait_show_request(*first.show_requests)); });
    // Started for the tray alone: it ends without asking for anything.
    const InstanceClaim tray_only = claim_single_instance(path, false);
    EXPECT_FALSE(tray_only.first);
    EXPECT_FALSE(tray_only.show_requests);
    EXPECT_EQ(shown.wait_for(1500ms), std::future_status::timeout);

    const InstanceClaim again = claim_single_instance(path, true);
    EXPECT_FALSE(again.first);
    ASSERT_EQ(shown.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(shown.get());
}

TEST(ShowRequest, TheSocketOfADeadInstanceIsTakenOver) {
    const test::TempDir dir;
    const auto path = dir.path() / "app-show.sock";
    {
        InstanceClaim gone = claim_single_instance(path, true);
        ASSERT_TRUE(gone.first);
    }
    ASSERT_TRUE(std::filesystem::exists(path));
    const InstanceClaim next = claim_single_instance(path, true);
    EXPECT_TRUE(next.first);
    EXPECT_TRUE(next.show_requests);
}

}  // namespace
}  // namespace veskaloom::platform
