/*
 * Runs port and proxy protocol changes against real files in a temporary folder, then compares the
 * returned outcome, the text of agent.toml and the entries of ports.toml. Outcomes are flattened
 * to one line of text, so a change made in a child process is checked with the same string
 * comparison as one made here. An accepted change goes into the config and drops the matching
 * saved choice. A write refused by file permissions goes to the ports file instead, and
 * state::apply_saved_ports puts it over the loaded config later. A config with a mistake is
 * refused outright, with neither file touched.
 */
#include "agent/settings/change.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "agent/state/saved_ports.hpp"
#include "testkit/child_process.hpp"
#include "testkit/temp_dir.hpp"

namespace veskaloom::settings {
namespace {

using config::LocalTarget;
using config::ProxyProtocol;
using config::ProxySetting;
using config::UdpProxyProtocol;

std::string fixture(const char* name) {
    return test::read_text(std::filesystem::path(VESKALOOM_SOURCE_DIR) / "tests/agent/config/fixtures" /
                           name);
}

// The outcome of a change as one line, so that a child process can hand it back.
std::string describe(const SettingsChangeError& error) {
    // The prefix keeps the error kind in the text, so comparing strings also checks whether the
    // config was broken or the save failed.
    return (error.kind == SettingsChangeError::Kind::settings_broken ? "broken: " : "save failed: ") +
           error.text;
}

std::string describe(const ChangeResult<LocalTarget>& result) {
    return result ? "target " + result->to_string() : describe(result.error());
}

std::string describe(const ChangeResult<void>& result) { return result ? "done" : describe(result.error()); }

class SettingsChange : public ::testing::Test {
protected:
    // Must stay the first member: both paths below are initialised from it, and members are
    // initialised in the order of their declaration.
    test::TempDir dir;
    std::filesystem::path config_file = dir / "config" / "agent.toml";
    std::filesystem::path ports_file = dir / "state" / "ports.toml";

    // Makes only the two parent folders. Neither file exists until a test writes it, which is what
    // gives the checks that ports.toml is absent their meaning.
    void SetUp() override {
        std::filesystem::create_directories(config_file.parent_path());
        std::filesystem::create_directories(ports_file.parent_path());
    }
    void write_config(std::string_view text) { test::write_text(config_file, text); }
    std::string config_text() { return test::read_text(config_file); }
    auto port(std::uint64_t id, std::uint16_t value) {
        return describe(set_tunnel_port(config_file, ports_file, id, value));
    }
    auto proxy(std::uint64_t id, ProxySetting setting) {
        return describe(set_tunnel_proxy_protocol(config_file, ports_file, id, setting));
    }
};

TEST_F(SettingsChange, PortChangeCreatesAMissingFileAndFolder) {
    const auto file = dir / "new" / "folder" / "agent.toml";
    // Neither the file nor its two parent folders exist yet. With no block to take a host from,
    // the port is joined to 127.0.0.1.
    EXPECT_EQ(describe(set_tunnel_port(file, ports_file, 7, 25570)), "target 127.0.0.1:25570");
    EXPECT_EQ(test::read_text(file), "[[tunnel]]\nid = \"7\"\nlocal = \"127.0.0.1:25570\"\n");
    // The config took the change, so there is nothing to keep in the ports file.
    EXPECT_FALSE(std::filesystem::exists(ports_file));
}

TEST_F(SettingsChange, PortChangeKeepsTheLayoutAndTheHost) {
    const std::string text = fixture("commented.toml");
    write_config(text);
    EXPECT_EQ(port(7, 25570), "target 192.168.1.20:25570");
    std::string expected = text;
    // Only the first 25565 is swapped, for a number of the same length. The comparison therefore
    // fails if the change moves or drops any other byte, comments and spacing included.
    expected.replace(expected.find("25565"), 5, "25570");
    EXPECT_EQ(config_text(), expected);

    write_config("[[tunnel]]\nid = \"3\"\nlocal = \"[::1]:25565\"\n");
    EXPECT_EQ(port(3, 25570), "target ::1:25570");
    EXPECT_EQ(config_text(), "[[tunnel]]\nid = \"3\"\nlocal = \"::1:25570\"\n");
}

TEST_F(SettingsChange, ProxyChangeForATunnelWithoutBlock) {
    write_config("log_level = \"info\"\n");
    // Tunnel 5 has no block, so one is appended after a blank line. It holds just the id and the
    // changed key; no `local` is made up for it.
    EXPECT_EQ(proxy(5, ProxySetting::udp(UdpProxyProtocol::v2)), "done");
    EXPECT_EQ(config_text(), "log_level = \"info\"\n\n[[tunnel]]\nid = \"5\"\nproxy_protocol_udp = \"v2\"\n");
    // The two transports have separate keys: with only the UDP key written, TCP still reads as
    // off.
    EXPECT_EQ(configured_proxy_protocol(config_text(), 5, config::ProxyTransport::tcp).value(),
              ProxySetting::tcp(ProxyProtocol::off));
    // The second change finds the block made by the first and adds its key at the end, instead of
    // appending another block for id 5.
    EXPECT_EQ(proxy(5, ProxySetting::tcp(ProxyProtocol::v1)), "done");
    EXPECT_EQ(config_text(),
              "log_level = \"info\"\n\n[[tunnel]]\nid = \"5\"\nproxy_protocol_udp = \"v2\"\nproxy_protocol = "
              "\"v1\"\n");
}

TEST_F(SettingsChange, RefusedChangesLeaveTheFileAlone) {
    // Each pair is a config text and the outcome expected for it. The first is valid TOML in a
    // form the change does not edit, the second has the wrong type for `tunnel`, and the third has
    // its mistake in a section unrelated to tunnels, which still stops the change.
    const std::pair<const char*, std::string> cases[] = {
        {"tunnel = [{ id = \"7\" }]\n", "broken: the tunnels are not written as [[tunnel]] blocks"},
        {"[tunnel]\nid = \"7\"\n",
         "broken: The config file agent.toml has a mistake:\nTOML parse error at line 1, column 1\n  |\n"
         "1 | [tunnel]\n  | ^^^^^^^^\ninvalid type: map, expected a sequence\n"
         "Fix the line shown above, or move the file away to start from defaults."},
        {"[local_ui]\nport = 0\n",
         "broken: in config file agent.toml: [local_ui] port must be between 1 and 65535"},
    };
    for (const auto& [text, expected] : cases) {
        write_config(text);
        EXPECT_EQ(port(7, 25570), expected) << text;
        EXPECT_EQ(config_text(), text);
    }
    // A broken config does not fall back to the ports file; that route is for writes the system
    // refuses.
    EXPECT_FALSE(std::filesystem::exists(ports_file));

    write_config("[[tunnel]]\nid = \"7\"\n");
    EXPECT_EQ(port(7, 0),
              "broken: in config file agent.toml: tunnel 7: bad `local`: "
              "`0` in `127.0.0.1:0` is not a port number between 1 and 65535");
    EXPECT_EQ(config_text(), "[[tunnel]]\nid = \"7\"\n");
}

TEST_F(SettingsChange, UnreadableConfigIsASaveFailure) {
    // A folder cannot be read as a file even by root, so this case needs no change of user.
    std::filesystem::create_directories(config_file);  // a folder where the file should be
    const auto result = set_tunnel_port(config_file, ports_file, 7, 1);
    ASSERT_TRUE(result.is_error());
    EXPECT_EQ(result.error().kind, SettingsChangeError::Kind::save_failed);
}

TEST_F(SettingsChange, WrittenChangeClearsItsSavedChoice) {
    write_config("[[tunnel]]\nid = \"7\"\nlocal = \"127.0.0.1:25565\"\n");
    state::SavedPorts saved;
    // A saved port holds the tunnel id, the chosen port and the `local` text that stood in the
    // config when it was chosen, or nothing if there was none.
    saved.tunnel = {{"7", 25566, "127.0.0.1:25565"}, {"8", 30000, std::nullopt}};
    saved.proxy = {{"7", ProxySetting::tcp(ProxyProtocol::v2), ProxySetting::tcp(ProxyProtocol::off)}};
    ASSERT_TRUE(state::save_saved_ports(ports_file, saved).has_value());
    EXPECT_EQ(port(7, 25570), "target 127.0.0.1:25570");
    // Only the entry of tunnel 7 may go. Tunnel 8 and the proxy choice of tunnel 7 must survive a
    // port change.
    saved.tunnel.erase(saved.tunnel.begin());
    EXPECT_EQ(state::load_saved_ports(ports_file), saved);
    EXPECT_EQ(proxy(7, ProxySetting::udp(UdpProxyProtocol::v2)), "done");  // the tcp entry stays
    EXPECT_EQ(state::load_saved_ports(ports_file), saved);
    // Proxy entries are matched by id and transport together, so only this TCP change removes the
    // TCP entry.
    EXPECT_EQ(proxy(7, ProxySetting::tcp(ProxyProtocol::v1)), "done");
    saved.proxy.clear();
    EXPECT_EQ(state::load_saved_ports(ports_file), saved);
}

// Runs `change` in a child process as the unprivileged user "nobody" (or as the current user
// when the test does not run as root) and returns what it printed.
std::string as_unprivileged(const std::function<std::string()>& change) {
    // Root passes permission checks, so the chmod calls in the tests would refuse nothing without
    // this. The drop happens in the child because it cannot be undone; the test process keeps its
    // user.
    return test::output_of_child([&] {
        // The user id goes last: once it is dropped, the process may no longer change its groups.
        // If a step fails, the returned text matches no expected outcome and the test fails.
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            return std::string("cannot drop privileges");
        return change();
    });
}

TEST_F(SettingsChange, RefusedWriteFallsBackToPortsFile) {
    const std::string text =
        "[[tunnel]]\nid = \"7\"\nlocal = \"127.0.0.1:25565\"\nproxy_protocol = \"off\"\n";
    write_config(text);
    ::chmod(config_file.parent_path().c_str(), 0555);
    ::chmod(ports_file.parent_path().c_str(), 0777);

    // The config folder is now read-only and the state folder is open to all users. The outcome
    // reads just like a written change, so only the files show which way it went.
    EXPECT_EQ(as_unprivileged([&] { return port(7, 25570); }), "target 127.0.0.1:25570");
    EXPECT_EQ(config_text(), text);
    EXPECT_EQ(state::load_saved_ports(ports_file).tunnel,
              (std::vector<state::SavedPort>{{"7", 25570, "127.0.0.1:25565"}}));

    // A second refused change replaces the first entry.
    EXPECT_EQ(as_unprivileged([&] { return port(7, 25571); }), "target 127.0.0.1:25571");
    EXPECT_EQ(state::load_saved_ports(ports_file).tunnel,
              (std::vector<state::SavedPort>{{"7", 25571, "127.0.0.1:25565"}}));

    EXPECT_EQ(as_unprivileged([&] { return proxy(7, ProxySetting::tcp(ProxyProtocol::v2)); }), "done");
    EXPECT_EQ(as_unprivileged([&] { return proxy(7, ProxySetting::udp(UdpProxyProtocol::v2)); }), "done");
    // TCP and UDP are kept as separate entries. The last value is what the config said at the
    // time: off is written out for TCP, and for UDP the absent key counts as off.
    EXPECT_EQ(state::load_saved_ports(ports_file).proxy,
              (std::vector<state::SavedProxy>{
                  {"7", ProxySetting::tcp(ProxyProtocol::v2), ProxySetting::tcp(ProxyProtocol::off)},
                  {"7", ProxySetting::udp(UdpProxyProtocol::v2), ProxySetting::udp(UdpProxyProtocol::off)}}));

    // The next start sees the saved choices.
    auto loaded = config::load_config(config_file);
    ASSERT_TRUE(loaded.has_value());
    state::apply_saved_ports(ports_file, *loaded);
    EXPECT_EQ(loaded->tunnel.at(0).local, "127.0.0.1:25571");
    EXPECT_EQ(loaded->tunnel.at(0).proxy_protocol, ProxyProtocol::v2);
    EXPECT_EQ(loaded->tunnel.at(0).proxy_protocol_udp, UdpProxyProtocol::v2);

    // Without a ports.toml path the refusal is an error.
    const std::string refused =
        as_unprivileged([&] { return describe(set_tunnel_port(config_file, std::nullopt, 7, 25572)); });
    EXPECT_TRUE(refused.starts_with("save failed: Permission denied")) << refused;
    ::chmod(config_file.parent_path().c_str(), 0755);

    // Once the owner edits `local` by hand, the saved port no longer applies.
    write_config("[[tunnel]]\nid = \"7\"\nlocal = \"127.0.0.1:26000\"\n");
    auto edited = config::load_config(config_file);
    ASSERT_TRUE(edited.has_value());
    state::apply_saved_ports(ports_file, *edited);
    EXPECT_EQ(edited->tunnel.at(0).local, "127.0.0.1:26000");
}

// The owner's `chmod a-w agent.toml` holds even in a folder where a rename could replace it.
TEST_F(SettingsChange, ReadOnlyFileInAWritableFolderFallsBackToPortsFile) {
    const std::string text = "[[tunnel]]\nid = \"7\"\nlocal = \"127.0.0.1:25565\"\n";
    write_config(text);
    ::chmod(config_file.parent_path().c_str(), 0777);
    ::chmod(ports_file.parent_path().c_str(), 0777);
    // Gives the file to the user the child becomes. With or without root the child then owns the
    // file, and the read-only mode alone is what refuses the write.
    if (::geteuid() == 0) ::chown(config_file.c_str(), 65534, 65534);
    ::chmod(config_file.c_str(), 0444);

    EXPECT_EQ(as_unprivileged([&] { return port(7, 25570); }), "target 127.0.0.1:25570");
    EXPECT_EQ(config_text(), text);
    EXPECT_EQ(state::load_saved_ports(ports_file).tunnel,
              (std::vector<state::SavedPort>{{"7", 25570, "127.0.0.1:25565"}}));
}

// agent.toml as a symbolic link: the file it points to takes the change, the link stays.
TEST_F(SettingsChange, ChangeThroughASymbolicLinkEditsTheFileItPointsTo) {
    const std::filesystem::path real = dir / "kept" / "agent.toml";
    std::filesystem::create_directories(real.parent_path());
    test::write_text(real, "[[tunnel]]\nid = \"7\"\nlocal = \"127.0.0.1:25565\"\n");
    std::filesystem::create_symlink(real, config_file);

    EXPECT_EQ(port(7, 25570), "target 127.0.0.1:25570");
    // A rename onto the link's own path would have left a regular file here and the old text in
    // the file it points to.
    EXPECT_TRUE(std::filesystem::is_symlink(config_file));
    EXPECT_EQ(test::read_text(real), "[[tunnel]]\nid = \"7\"\nlocal = \"127.0.0.1:25570\"\n");
    EXPECT_FALSE(std::filesystem::exists(ports_file));
}

}  // namespace
}  // namespace veskaloom::settings
