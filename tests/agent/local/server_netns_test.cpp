// A peer that is not this computer's loopback, made real in a network namespace of its own
// where lo also carries 192.0.2.1 and the server listens on every address.

#include <gtest/gtest.h>
#include <sched.h>

#include "json/output.hpp"
#include "local_fixture.hpp"
#include "platform/process.hpp"
#include "testkit/child_process.hpp"
#include "testkit/root.hpp"

namespace veskaloom::local {
namespace {

using namespace test;

bool run(const std::vector<std::string>& argv) {
    Result<platform::ProgramOutput> done = platform::run_program(argv, std::chrono::seconds(10));
    return done && done->exit_code == 0;
}

TEST(LocalServerNetns, APeerOutside127IsRefused) {
    VK_REQUIRE_ROOT("for a network namespace");
    veskaloom::test::ChildProcess child([] {
        if (::unshare(CLONE_NEWNET) != 0) return 10;
        if (!run({"/usr/sbin/ip", "link", "set", "lo", "up"}) ||
            !run({"/usr/sbin/ip", "addr", "add", "192.0.2.1/32", "dev", "lo"}))
            return 11;
        const Ipv4Address foreign(192, 0, 2, 1);
        LocalApp app(LocalApp::listen_on({Ipv4Address(), 0}));
        const std::string request = request_text("GET", "/", "Host: " + app.host() + "\r\n");

        std::optional<Reply> refused = Client(app.port(), foreign, foreign).ask(request);
        if (!refused || refused->result_int() != 403) return 12;
        if (json::Value::parse(refused->body())["error"]["code"] != "not_local") return 13;

        std::optional<Reply> served = Client(app.port()).ask(request);
        if (!served || served->result_int() != 200) return 14;
        return 0;
    });
    EXPECT_EQ(child.wait(), 0);
}

}  // namespace
}  // namespace veskaloom::local
