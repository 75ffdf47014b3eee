/*
 * Checks the setting that holds a PROXY protocol choice for either TCP or UDP, in both of its
 * outside forms. JSON and TOML each write it as a map with one key, where the key selects the
 * transport and so decides which versions are allowed. Values are read and written in both
 * formats.
 */
#include "agent/config/proxy.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "toml/record.hpp"

namespace veskaloom::config {
namespace {

TEST(ProxySetting, JsonForms) {
    EXPECT_EQ(*proxy_setting_from_json(nlohmann::json::parse(R"({"tcp":"v2"})")),
              ProxySetting::tcp(ProxyProtocol::v2));
    EXPECT_EQ(*proxy_setting_from_json(nlohmann::json::parse(R"({"udp":"off"})")),
              ProxySetting::udp(UdpProxyProtocol::off));
    EXPECT_EQ(to_json(ProxySetting::udp(UdpProxyProtocol::v2)).dump(), R"({"udp":"v2"})");
    // The shape is checked first, so no keys, two keys and a bare string share one message. The
    // key then picks the list of versions: v1 is fine under tcp but unknown under udp.
    const std::pair<const char*, const char*> refused[] = {
        {R"({})", "invalid type: map, expected map with a single key"},
        {R"({"tcp":"v1","udp":"v2"})", "invalid type: map, expected map with a single key"},
        {R"("tcp")", "invalid type: map, expected map with a single key"},
        {R"({"sctp":"v1"})", "unknown variant `sctp`, expected `tcp` or `udp`"},
        {R"({"udp":"v1"})", "unknown variant `v1`, expected `off` or `v2`"},
        {R"({"tcp":"v3"})", "unknown variant `v3`, expected one of `off`, `v1`, `v2`"},
        {R"({"tcp":2})", "invalid type: number, expected enum ProxyProtocol"},
    };
    for (const auto& [json, message] : refused) {
        const auto setting = proxy_setting_from_json(nlohmann::json::parse(json));
        ASSERT_TRUE(setting.is_error()) << json;
        EXPECT_EQ(setting.error().to_string(), message);
    }
}

// Gives the setting a key to sit under in a TOML document. The default, tcp off, differs from the
// values read below, so a read that left it untouched would fail.
struct Holder {
    ProxySetting to = ProxySetting::tcp(ProxyProtocol::off);
};

TEST(ProxySetting, TomlTableRoundTrip) {
    static const auto record = toml::Record<Holder>("Holder", toml::UnknownKeys::refuse)
                                   .required("to", &Holder::to, ProxySettingParser{});
    // Writing gives the setting a table of its own, and reading takes that form as well as the
    // inline one.
    const auto text = toml::write(record, Holder{ProxySetting::udp(UdpProxyProtocol::v2)});
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "[to]\nudp = \"v2\"\n");
    EXPECT_EQ(toml::read(*text, record)->to, ProxySetting::udp(UdpProxyProtocol::v2));
    EXPECT_EQ(toml::read("to = { tcp = \"v1\" }", record)->to, ProxySetting::tcp(ProxyProtocol::v1));
    // The same kinds of mistake as in the JSON test, but only the refusal is checked, not the
    // wording.
    for (const char* bad : {"to = \"tcp\"", "to = {}", "to = { tcp = \"v1\", udp = \"v2\" }",
                            "to = { sctp = \"v1\" }", "to = { udp = \"v1\" }"}) {
        EXPECT_TRUE(toml::read(bad, record).is_error()) << bad;
    }
}

}  // namespace
}  // namespace veskaloom::config
