/*
 * Checks ports.toml, which keeps local port and proxy choices made outside the agent's own config,
 * and how they are laid over a Config. Each entry names a tunnel, the new value and, in
 * instead_of, the value it was made against. apply_saved_ports compares instead_of with the
 * current config and leaves the tunnel alone if they differ, so a later edit by hand wins. Loading
 * is all or nothing: one bad entry gives an empty SavedPorts.
 */
#include "agent/state/saved_ports.hpp"

#include <gtest/gtest.h>

#include "agent/state/state_folder.hpp"
#include "testkit/log_capture.hpp"

namespace veskaloom::state {
namespace {

namespace fs = std::filesystem;
using config::ProxyProtocol;
using config::ProxySetting;
using config::UdpProxyProtocol;
using veskaloom::test::read_text;
using veskaloom::test::write_text;

struct Ports : test::StateFolder {
    fs::path file() const { return *this / "ports.toml"; }
};

// Fields not set here keep their defaults, with the proxy setting off for both transports. The
// apply tests compare whole configs, so a change to any compared field would show.
config::TunnelConfig tunnel(std::string id, std::optional<std::string> local = std::nullopt) {
    config::TunnelConfig t;
    t.id = std::move(id);
    t.local = std::move(local);
    return t;
}

TEST(SavedPorts, WrittenFormReadsBack) {
    Ports ports;
    SavedPorts saved;
    saved.tunnel = {{"7", 25570, "192.168.1.20:25565"}, {"8", 7777, std::nullopt}};
    saved.proxy = {{"7", ProxySetting::tcp(ProxyProtocol::v2), ProxySetting::tcp(ProxyProtocol::off)}};
    ASSERT_TRUE(save_saved_ports(ports.file(), saved));
    // An absent instead_of has no line, as for tunnel 8. The proxy settings become sub-tables
    // whose single key names the transport.
    EXPECT_EQ(read_text(ports.file()),
              "[[tunnel]]\nid = \"7\"\nport = 25570\ninstead_of = \"192.168.1.20:25565\"\n\n"
              "[[tunnel]]\nid = \"8\"\nport = 7777\n\n"
              "[[proxy]]\nid = \"7\"\n\n[proxy.to]\ntcp = \"v2\"\n\n[proxy.instead_of]\ntcp = \"off\"\n");
    EXPECT_EQ(fs::status(ports.file()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(load_saved_ports(ports.file()), saved);

    // In TOML a plain key after a table header belongs to that table, so the empty tunnel list has
    // to stand above [[proxy]] to be read back at the top level.
    saved.tunnel.clear();
    ASSERT_TRUE(save_saved_ports(ports.file(), saved));
    EXPECT_TRUE(read_text(ports.file()).starts_with("tunnel = []\n")) << "empty lists come first";
    EXPECT_EQ(load_saved_ports(ports.file()), saved);
}

TEST(SavedPorts, ReadsInlineTablesAndIgnoresUnknownKeys) {
    Ports ports;
    // Unknown keys are allowed at the top and inside an entry. Inline tables give the same result
    // as the block form that the writer uses.
    write_text(ports.file(),
               "note = 1\ntunnel = [{ id = \"7\", port = 1, extra = true }]\n"
               "proxy = [{ id = \"9\", to = { udp = \"v2\" }, instead_of = { udp = \"off\" } }]\n");
    const SavedPorts saved = load_saved_ports(ports.file());
    ASSERT_EQ(saved.tunnel.size(), 1u);
    EXPECT_EQ(saved.tunnel[0].port, 1);
    ASSERT_EQ(saved.proxy.size(), 1u);
    EXPECT_EQ(saved.proxy[0].to, ProxySetting::udp(UdpProxyProtocol::v2));
}

TEST(SavedPorts, BrokenFileIsIgnoredWithOneWarning) {
    Ports ports;
    auto& log = veskaloom::test::LogCapture::instance();
    // Ports must lie within 1 to 65535, so both 0 and 70000 fail. An id is required, a proxy
    // setting must be a table and not a bare string, and a repeated key is an error. A byte that
    // is not UTF-8 gets the warning here as well.
    const std::string cases[] = {
        "[[tunnel]]\nid = \"7\"\nport = 0\n",
        "[[tunnel]]\nport = 25570\n",
        "[[proxy]]\nid = \"7\"\nto = \"v2\"\ninstead_of = { tcp = \"off\" }\n",
        "[[tunnel]]\nid = \"7\"\nport = 70000\n",
        "tunnel = 3\n",
        "[[tunnel]]\nid = \"7\"\nid = \"8\"\nport = 1\n",
        "[[tunnel]]\nid = \"7\"\nport = 1\ninstead_of = \"caf\xe9\"\n",
    };
    for (const std::string& text : cases) {
        write_text(ports.file(), text);
        log.take();
        EXPECT_EQ(load_saved_ports(ports.file()), SavedPorts{}) << text;
        auto lines = log.take();
        ASSERT_EQ(lines.size(), 1u) << text;
        EXPECT_TRUE(lines[0].starts_with("WARN veskaloom_agent::local::port: ignoring the settings in " +
                                         ports.file().string() + ": "))
            << lines[0];
    }
    // Missing or above the cap: silently empty.
    write_text(ports.file(), "#" + std::string(0x40000, 'x'));
    log.take();
    EXPECT_EQ(load_saved_ports(ports.file()), SavedPorts{});
    EXPECT_EQ(load_saved_ports(ports / "none.toml"), SavedPorts{});
    EXPECT_TRUE(log.take().empty());
}

// One run of apply_saved_ports: the text of ports.toml, the tunnels before it and the tunnels
// expected after it.
struct ApplyCase {
    const char* name;
    std::string ports_toml;
    std::vector<config::TunnelConfig> before;
    std::vector<config::TunnelConfig> after;
};

config::TunnelConfig with_proxy(config::TunnelConfig t, ProxyProtocol tcp,
                                UdpProxyProtocol udp = UdpProxyProtocol::off) {
    t.proxy_protocol = tcp;
    t.proxy_protocol_udp = udp;
    return t;
}

TEST(ApplySavedPorts, AppliesOnlyWhileAgentTomlHoldsTheOldValue) {
    const std::string port_for_7 = "[[tunnel]]\nid = \"7\"\nport = 25570\n";
    // Proxy entries differ from port entries for an unknown tunnel: it is added first, with both
    // settings off, and then compared. So it appears even if the entry does not apply. The two
    // sides must name the same transport, and a match changes that transport alone.
    const std::string proxy = "[[proxy]]\nid = \"7\"\n";
    const ApplyCase cases[] = {
        {"made against the current local",
         port_for_7 + "instead_of = \"192.168.1.20:25565\"\n",
         {tunnel(" +7 ", "192.168.1.20:25565")},
         {tunnel(" +7 ", "192.168.1.20:25570")}},
        {"local edited by hand since",
         port_for_7 + "instead_of = \"192.168.1.20:25565\"\n",
         {tunnel("7", "192.168.1.20:25566")},
         {tunnel("7", "192.168.1.20:25566")}},
        {"tunnel without local", port_for_7, {tunnel("7")}, {tunnel("7", "127.0.0.1:25570")}},
        {"unknown tunnel", port_for_7, {}, {tunnel("7", "127.0.0.1:25570")}},
        {"unknown tunnel, choice made against a local", port_for_7 + "instead_of = \"x:1\"\n", {}, {}},
        {"IPv6 host loses its brackets",
         port_for_7 + "instead_of = \"[::1]:25565\"\n",
         {tunnel("7", "[::1]:25565")},
         {tunnel("7", "::1:25570")}},
        {"local that does not parse",
         port_for_7 + "instead_of = \"nonsense\"\n",
         {tunnel("7", "nonsense")},
         {tunnel("7", "nonsense")}},
        {"id that is not a number", "[[tunnel]]\nid = \" 7\"\nport = 25570\n", {tunnel("7")}, {tunnel("7")}},
        {"later entry judged against the earlier one",
         port_for_7 + "[[tunnel]]\nid = \"7\"\nport = 25571\ninstead_of = \"127.0.0.1:25570\"\n",
         {tunnel("7")},
         {tunnel("7", "127.0.0.1:25571")}},
        {"proxy for the current setting",
         proxy + "to = { tcp = \"v2\" }\ninstead_of = { tcp = \"off\" }\n",
         {tunnel("7")},
         {with_proxy(tunnel("7"), ProxyProtocol::v2)}},
        {"proxy made against another setting",
         proxy + "to = { tcp = \"v2\" }\ninstead_of = { tcp = \"off\" }\n",
         {with_proxy(tunnel("7"), ProxyProtocol::v1)},
         {with_proxy(tunnel("7"), ProxyProtocol::v1)}},
        {"proxy for an unknown tunnel adds it",
         proxy + "to = { udp = \"v2\" }\ninstead_of = { udp = \"off\" }\n",
         {},
         {with_proxy(tunnel("7"), ProxyProtocol::off, UdpProxyProtocol::v2)}},
        {"unknown tunnel is added even when the entry does not apply",
         proxy + "to = { tcp = \"v2\" }\ninstead_of = { udp = \"off\" }\n",
         {},
         {tunnel("7")}},
        {"transports that differ never apply",
         proxy + "to = { tcp = \"v2\" }\ninstead_of = { udp = \"off\" }\n",
         {tunnel("7")},
         {tunnel("7")}},
    };
    for (const ApplyCase& c : cases) {
        // A fresh folder for each case keeps the file of one from reaching the next.
        Ports ports;
        write_text(ports.file(), c.ports_toml);
        config::Config config;
        config.tunnel = c.before;
        apply_saved_ports(ports.file(), config);
        EXPECT_EQ(config.tunnel, c.after) << c.name;
    }
}

TEST(ApplySavedPorts, PortsComeBeforeProxySettings) {
    Ports ports;
    // The proxy entry stands first in the text and the config starts empty. Both entries must end
    // on a single tunnel 7, with the local address from one and v1 from the other.
    write_text(ports.file(),
               "[[proxy]]\nid = \"7\"\nto = { tcp = \"v1\" }\ninstead_of = { tcp = \"off\" }\n"
               "[[tunnel]]\nid = \"7\"\nport = 25570\n");
    config::Config config;
    apply_saved_ports(ports.file(), config);
    EXPECT_EQ(config.tunnel, std::vector{with_proxy(tunnel("7", "127.0.0.1:25570"), ProxyProtocol::v1)});
}

}  // namespace
}  // namespace veskaloom::state
