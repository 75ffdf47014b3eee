/*
 * Checks the text that write_tunnel_cache puts into tunnels.toml: the config version followed by
 * one block for each tunnel row. The tests compare the whole text, so field order, blank lines and
 * left-out values are all fixed. Failures do not reach the caller as a result here; they show in
 * the missing file or in the log.
 */
#include "agent/state/tunnel_cache.hpp"

#include <gtest/gtest.h>

#include "agent/state/state_folder.hpp"
#include "testkit/log_capture.hpp"

namespace veskaloom::state {
namespace {

namespace fs = std::filesystem;
using veskaloom::test::read_text;

using Rows = std::vector<TunnelView>;

TEST(TunnelCache, NoTunnelsIsAnEmptyArray) {
    test::StateFolder folder;
    write_tunnel_cache(folder.paths, 0, Rows{});
    // With no rows there is no block to write, so the key is set to an empty array and stays
    // present.
    EXPECT_EQ(read_text(folder / "tunnels.toml"), "config_version = 0\ntunnels = []\n");
    EXPECT_EQ(
        fs::status(folder / "tunnels.toml").permissions(),
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

TEST(TunnelCache, RowsAreBlocksInFieldOrderWithoutAbsentValues) {
    test::StateFolder folder;
    // Filled by position, so the values must follow the field order of TunnelView; the last one is
    // the empty note.
    TunnelView served{7,
                      "tcp",
                      "203.0.113.5:25565",
                      1,
                      true,
                      "Survival",
                      "mc.example",
                      "minecraft-java",
                      false,
                      true,
                      config::ProxyProtocol::v2,
                      "192.168.1.20:25565",
                      std::nullopt};
    // Public and local stay unset and get no line, whereas empty strings and false are written
    // out. A reader can thus tell an absent address from an empty label.
    TunnelView unserved;
    unserved.tunnel_id = 8;
    unserved.proto = "udp";
    unserved.port_count = 2;
    unserved.note = "no pool address";
    write_tunnel_cache(folder.paths, 42, Rows{served, unserved});
    EXPECT_EQ(read_text(folder / "tunnels.toml"),
              "config_version = 42\n\n"
              "[[tunnels]]\ntunnel_id = 7\nproto = \"tcp\"\npublic = \"203.0.113.5:25565\"\n"
              "port_count = 1\nhostname_routed = true\nlabel = \"Survival\"\n"
              "domain = \"mc.example\"\nprofile = \"minecraft-java\"\nmesh = false\n"
              "proxy_v2_hint = true\nproxy = \"v2\"\nlocal = \"192.168.1.20:25565\"\n\n"
              "[[tunnels]]\ntunnel_id = 8\nproto = \"udp\"\nport_count = 2\n"
              "hostname_routed = false\nlabel = \"\"\ndomain = \"\"\nprofile = \"\"\nmesh = false\n"
              "proxy_v2_hint = false\nproxy = \"off\"\nnote = \"no pool address\"\n");
}

TEST(TunnelCache, FailuresAreLoggedOrSilent) {
    test::StateFolder folder;
    auto& log = veskaloom::test::LogCapture::instance();
    TunnelView bad_text;
    // A lone 0xff byte is not valid UTF-8, which TOML text must be.
    bad_text.label = "\xff";
    log.take();
    write_tunnel_cache(folder.paths, 1, Rows{bad_text});
    EXPECT_FALSE(fs::exists(folder / "tunnels.toml"));
    EXPECT_TRUE(log.take().empty()) << "a row the writer refuses: nothing written, nothing logged";

    // The writer does not make the folder again. Unlike a refused row, this failure of the disk
    // write leaves a debug line.
    fs::remove_all(folder.paths.state_dir);
    write_tunnel_cache(folder.paths, 1, Rows{});
    auto lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("DEBUG veskaloom_agent::tunnels: cannot write tunnel cache: "))
        << lines[0];
}

}  // namespace
}  // namespace veskaloom::state
