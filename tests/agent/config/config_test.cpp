/*
 * Pins the behaviour and exact wording of the agent's configuration code. Most tests hand TOML
 * text to parse_config and compare the outcome with a message built by the helpers. Two kinds of
 * failure are told apart: mistakes found while reading come back as a block quoting the source
 * line, and values that read well but break a rule come back as a chain of contexts after the file
 * name. The load tests add the filesystem, where an absent file means defaults and other failures
 * are errors.
 */
#include "agent/config/config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/utf8.hpp"
#include "testkit/temp_dir.hpp"

namespace veskaloom::config {
namespace {

// The name agent.toml is fixed here, so the wrapper matches only errors from a parse given that
// name, as error_of does. The load tests use real paths and compare just the start of the message.
std::string mistake(const std::string& description) {
    return "The config file agent.toml has a mistake:\n" + description +
           "\nFix the line shown above, or move the file away to start from defaults.";
}

// The reader's block for a problem on line `line`, underlined from `column` for `width`.
std::string at(int line, std::size_t column, const std::string& source, std::size_t width,
               const std::string& message) {
    // The source line and the underline both follow a four-character prefix, so the carets line up
    // only for one-digit line numbers. Columns count from 1: for `id = 7` with column 6 and width
    // 1, five spaces come before a single caret under the 7. A column of 0 would wrap around in
    // the subtraction.
    return "TOML parse error at line " + std::to_string(line) + ", column " + std::to_string(column) +
           "\n  |\n" + std::to_string(line) + " | " + source + "\n  | " + std::string(column - 1, ' ') +
           std::string(width, '^') + "\n" + message;
}

// Folds both outcomes into one string, so a table can mix refused and accepted texts and still use
// a single comparison. A text that parses when it should fail shows up as "(accepted)" in the test
// output.
std::string error_of(std::string_view text) {
    auto config = parse_config(text, "agent.toml");
    return config.is_error() ? config.error().to_string() : "(accepted)";
}

TEST(ConfigDefaults, NoKeysGiveTheDefaults) {
    const Config defaults = default_config();
    EXPECT_EQ(defaults.log_level, "info");
    EXPECT_EQ(default_log_level(), "info");
    // The values are positional, so reordering the fields of L4Config changes what this line
    // checks. The fourth is tcp_buffer_mib: the next test sets just that key and sees 72 become
    // 128.
    EXPECT_EQ(defaults.l4, (L4Config{120, 1024, 512, 72, 64}));
    EXPECT_FALSE(defaults.api.url);
    EXPECT_EQ(defaults.poplist, PopListConfig{});
    EXPECT_EQ(defaults.update.channel, "stable");
    EXPECT_TRUE(defaults.update.auto_apply);
    EXPECT_TRUE(defaults.local_ui.enabled);
    EXPECT_EQ(defaults.local_ui.port, 47844);
    EXPECT_FALSE(defaults.local_ui.dashboard_url);
    EXPECT_TRUE(defaults.tunnel.empty());
    // Empty text, comments alone and bare section headers must all equal the built-in defaults, so
    // opening a section without keys changes nothing. [[tunnel]] is left out because a tunnel
    // block needs an id.
    for (const char* text : {"", "# only a comment\n\n", "[l4]\n[api]\n[poplist]\n[update]\n[local_ui]\n"}) {
        const auto config = parse_config(text, "agent.toml");
        // The fatal check has to come first, because the next line dereferences the result.
        ASSERT_TRUE(config.has_value()) << text;
        EXPECT_EQ(*config, defaults) << text;
    }
}

TEST(ConfigRead, ValuesSectionsAndTunnels) {
    // Strings are stored exactly as written: the key and the first tunnel id keep their spaces,
    // although the id must also pass as a number. The second id is the largest 64-bit unsigned
    // value, 2^64 - 1. A tunnel may set udp_idle_secs to 0, while the [l4] key of the same name
    // refuses it.
    const auto config = parse_config(
        "log_level = \"debug\"\n"
        "[l4]\ntcp_buffer_mib = 128\n"
        "[api]\nurl = \"\"\n"
        "[poplist]\nfile = \"/srv/pops.txt\"\ntrusted_keys = [\" key \"]\nmirrors = [\"https://m\"]\n"
        "[update]\nchannel = \"anything\"\nauto_apply = false\n"
        "[[tunnel]]\nid = \" 7 \"\nlocal = \"[::1]:25565\"\nproxy_protocol = \"v2\"\nudp_idle_secs = 0\n"
        "[[tunnel]]\nid = \"18446744073709551615\"\nproxy_protocol_udp = \"v2\"\n",
        "agent.toml");
    ASSERT_TRUE(config.has_value()) << config.error().to_string();
    EXPECT_EQ(config->log_level, "debug");
    EXPECT_EQ(config->l4, (L4Config{120, 1024, 512, 128, 64}));
    // An empty url is a value that is present, distinct from the absent url in the defaults.
    EXPECT_EQ(config->api.url, "");
    EXPECT_EQ(config->poplist.file, std::filesystem::path("/srv/pops.txt"));
    EXPECT_EQ(config->poplist.trusted_keys, std::vector<std::string>{" key "});
    EXPECT_EQ(config->poplist.mirrors, std::vector<std::string>{"https://m"});
    EXPECT_EQ(config->update.channel, "anything");
    EXPECT_FALSE(config->update.auto_apply);
    ASSERT_EQ(config->tunnel.size(), 2u);
    // Compares the whole first tunnel, so the setting it leaves out, proxy_protocol_udp, is
    // checked to be off as well. The second tunnel does the reverse and sets only the UDP one.
    EXPECT_EQ(config->tunnel[0],
              (TunnelConfig{" 7 ", "[::1]:25565", ProxyProtocol::v2, UdpProxyProtocol::off, 0}));
    EXPECT_EQ(config->tunnel[1].proxy_protocol, ProxyProtocol::off);
    EXPECT_EQ(config->tunnel[1].proxy_protocol_udp, UdpProxyProtocol::v2);
    EXPECT_FALSE(config->tunnel[1].local);
}

TEST(ConfigRead, TomlOnePointOneForms) {
    // Uses the TOML 1.1 additions: the \e and \x escapes, and an inline table that spans lines and
    // ends in a comma. The doubled backslashes leave the escapes for the TOML reader, which turns
    // \x41 into the letter A.
    const auto config = parse_config(
        "log_level = \"\\e[1m\\x41\"\n"
        "local_ui = {\n  enabled = false,\n  port = 8080,\n}\n"
        "update = { channel = \"07:32\" }\n",
        "agent.toml");
    ASSERT_TRUE(config.has_value()) << config.error().to_string();
    EXPECT_EQ(config->log_level, "\x1b[1mA");
    EXPECT_FALSE(config->local_ui.enabled);
    EXPECT_EQ(config->local_ui.port, 8080);
    // A time without seconds parses; the key is then refused as unknown, not as a syntax error.
    EXPECT_NE(error_of("[update]\nwhen = 07:32\n").find("unknown field `when`"), std::string::npos);
}

// One text and the full error it must give, shared by the reader and the validation tables.
struct Case {
    const char* text;
    std::string expected;
};

TEST(ConfigRead, MistakesAreReportedWithTheLine) {
    // The alternatives are listed in a fixed order, and their number sets the phrasing: a single
    // key stands alone, two are joined by "or", and three or more follow "one of".
    const std::string root_keys =
        "one of `log_level`, `l4`, `api`, `poplist`, `update`, `local_ui`, `tunnel`";
    const std::string tunnel_keys =
        "one of `id`, `local`, `proxy_protocol`, `proxy_protocol_udp`, `udp_idle_secs`";
    // What gets underlined depends on the mistake. An unknown key marks the key, a bad value marks
    // the value, and a missing id marks the block's header, since there is no line of its own to
    // show. In `port = 70000` the value starts after seven characters, hence column 8 and width 5.
    // An integer outside the range is an "invalid value", while 1.5 for a whole number is an
    // "invalid type".
    const Case cases[] = {
        {"bogus = 1\n", at(1, 1, "bogus = 1", 5, "unknown field `bogus`, expected " + root_keys)},
        {"[[tunnel]]\nid = \"1\"\nport = 5\n",
         at(3, 1, "port = 5", 4, "unknown field `port`, expected " + tunnel_keys)},
        {"[[tunnel]]\nlocal = \"a:1\"\n", at(1, 1, "[[tunnel]]", 10, "missing field `id`")},
        {"[[tunnel]]\nid = 7\n", at(2, 6, "id = 7", 1, "invalid type: integer `7`, expected a string")},
        {"[tunnel]\nid = \"7\"\n", at(1, 1, "[tunnel]", 8, "invalid type: map, expected a sequence")},
        {"tunnel = [1]\n",
         at(1, 11, "tunnel = [1]", 1, "invalid type: integer `1`, expected struct TunnelConfig")},
        {"log_level = 5\n", at(1, 13, "log_level = 5", 1, "invalid type: integer `5`, expected a string")},
        {"[[tunnel]]\nid = \"1\"\nlocal = true\n",
         at(3, 9, "local = true", 4, "invalid type: boolean `true`, expected a string")},
        {"[[tunnel]]\nid = \"1\"\nudp_idle_secs = -5\n",
         at(3, 17, "udp_idle_secs = -5", 2, "invalid value: integer `-5`, expected u64")},
        {"[[tunnel]]\nid = \"1\"\nproxy_protocol = \"v3\"\n",
         at(3, 18, "proxy_protocol = \"v3\"", 4, "unknown variant `v3`, expected one of `off`, `v1`, `v2`")},
        {"[[tunnel]]\nid = \"1\"\nproxy_protocol_udp = \"v1\"\n",
         at(3, 22, "proxy_protocol_udp = \"v1\"", 4, "unknown variant `v1`, expected `off` or `v2`")},
        {"[[tunnel]]\nid = \"1\"\nproxy_protocol = 2\n",
         at(3, 18, "proxy_protocol = 2", 1, "invalid type: integer `2`, expected enum ProxyProtocol")},
        {"[[tunnel]]\nid = \"1\"\nproxy_protocol_udp = []\n",
         at(3, 22, "proxy_protocol_udp = []", 2, "invalid type: sequence, expected enum UdpProxyProtocol")},
        {"[l4]\nmax_udp_flows = 1\n",
         at(2, 1, "max_udp_flows = 1", 13,
            "unknown field `max_udp_flows`, expected one of `udp_idle_secs`, `max_udp_flows_per_tunnel`, "
            "`max_tcp_per_tunnel`, `tcp_buffer_mib`, `max_tcp_per_player`")},
        {"[poplist]\nurl = \"x\"\n",
         at(2, 1, "url = \"x\"", 3,
            "unknown field `url`, expected one of `file`, `trusted_keys`, `mirrors`")},
        {"[api]\nmirror = 1\n", at(2, 1, "mirror = 1", 6, "unknown field `mirror`, expected `url`")},
        {"[update]\nauto = 1\n",
         at(2, 1, "auto = 1", 4, "unknown field `auto`, expected `channel` or `auto_apply`")},
        {"[local_ui]\nhost = 1\n",
         at(2, 1, "host = 1", 4, "unknown field `host`, expected one of `enabled`, `port`, `dashboard_url`")},
        {"[l4]\nmax_tcp_per_player = -1\n",
         at(2, 22, "max_tcp_per_player = -1", 2, "invalid value: integer `-1`, expected usize")},
        {"[l4]\nudp_idle_secs = 1.5\n",
         at(2, 17, "udp_idle_secs = 1.5", 3, "invalid type: floating point `1.5`, expected u64")},
        {"[local_ui]\nport = 70000\n",
         at(2, 8, "port = 70000", 5, "invalid value: integer `70000`, expected u16")},
        {"[local_ui]\nport = -1\n", at(2, 8, "port = -1", 2, "invalid value: integer `-1`, expected u16")},
        {"[local_ui]\nport = \"80\"\n",
         at(2, 8, "port = \"80\"", 4, "invalid type: string \"80\", expected u16")},
        {"[update]\nauto_apply = \"yes\"\n",
         at(2, 14, "auto_apply = \"yes\"", 5, "invalid type: string \"yes\", expected a boolean")},
        {"[poplist]\nfile = 5\n", at(2, 8, "file = 5", 1, "invalid type: integer `5`, expected path string")},
        {"[poplist]\ntrusted_keys = \"k\"\n",
         at(2, 16, "trusted_keys = \"k\"", 3, "invalid type: string \"k\", expected a sequence")},
        {"[poplist]\nmirrors = [1]\n",
         at(2, 12, "mirrors = [1]", 1, "invalid type: integer `1`, expected a string")},
        {"l4 = 5\n", at(1, 6, "l4 = 5", 1, "invalid type: integer `5`, expected struct L4Config")},
        {"api = 5\n", at(1, 7, "api = 5", 1, "invalid type: integer `5`, expected struct ApiConfig")},
        {"poplist = 5\n",
         at(1, 11, "poplist = 5", 1, "invalid type: integer `5`, expected struct PopListConfig")},
        {"update = 5\n",
         at(1, 10, "update = 5", 1, "invalid type: integer `5`, expected struct UpdateConfig")},
        {"local_ui = 5\n",
         at(1, 12, "local_ui = 5", 1, "invalid type: integer `5`, expected struct LocalUiConfig")},
    };
    // Each row is compared in full, with the input printed on failure to tell which row broke.
    for (const auto& c : cases) EXPECT_EQ(error_of(c.text), mistake(c.expected)) << c.text;
}

TEST(ConfigRead, SyntaxErrorsNameTheLine) {
    // A repeated key, a repeated table, a missing value and an integer of twenty nines, too big
    // even for 64 unsigned bits. These fail in the TOML itself, before the names or types of keys
    // matter.
    for (const char* text : {"log_level = \"info\"\nlog_level = \"debug\"\n", "[l4]\n[l4]\n", "x = \n",
                             "[[tunnel]]\nid = \"1\"\nudp_idle_secs = 99999999999999999999\n"}) {
        const std::string error = error_of(text);
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test. Only the frame around the parser's own text is fixed, so its wording may
        // change freely.
        EXPECT_EQ(error.rfind("The config file agent.toml has a mistake:\nTOML parse error at line ", 0), 0u)
            << error;
        EXPECT_TRUE(
            error.ends_with("\nFix the line shown above, or move the file away to start from defaults."));
    }
}

TEST(ConfigValidate, FirstProblemWithContext) {
    const std::string in = "in config file agent.toml: ";
    const Case cases[] = {
        {"[[tunnel]]\nid = \"\"\n", in + "tunnel id `` must be the number shown in the dashboard: cannot "
                                         "parse integer from empty string"},
        {"[[tunnel]]\nid = \"  \"\n", in + "tunnel id `  ` must be the number shown in the dashboard: cannot "
                                           "parse integer from empty string"},
        {"[[tunnel]]\nid = \"-1\"\n",
         in + "tunnel id `-1` must be the number shown in the dashboard: invalid digit found in string"},
        {"[[tunnel]]\nid = \"+\"\n",
         in + "tunnel id `+` must be the number shown in the dashboard: invalid digit found in string"},
        {"[[tunnel]]\nid = \"18446744073709551616\"\n",
         in + "tunnel id `18446744073709551616` must be the number shown in the dashboard: number too large "
              "to fit in target type"},
        {"[[tunnel]]\nid = \"7\"\n[[tunnel]]\nid = \" +007\\t\"\n",
         in + "tunnel 7 is listed twice; keep one [[tunnel]] block per tunnel"},
        {"[local_ui]\nport = 0\n[[tunnel]]\nid = \"1\"\nlocal = \"127.0.0.1\"\n",
         in + "tunnel 1: bad `local`: `127.0.0.1` is not HOST:PORT (for example 127.0.0.1:25565)"},
        {"[local_ui]\nenabled = false\nport = 0\n", in + "[local_ui] port must be between 1 and 65535"},
        {"[l4]\nudp_idle_secs = 0\n", in + "[l4] udp_idle_secs must be between 1 and 86400"},
        {"[l4]\nudp_idle_secs = 86401\n", in + "[l4] udp_idle_secs must be between 1 and 86400"},
        {"[l4]\ntcp_buffer_mib = 0\n", in + "[l4] tcp_buffer_mib must be between 1 and 4096"},
        {"[l4]\ntcp_buffer_mib = 4097\n", in + "[l4] tcp_buffer_mib must be between 1 and 4096"},
        {"[l4]\nudp_idle_secs = 1\ntcp_buffer_mib = 1\n", "(accepted)"},
        {"[l4]\nudp_idle_secs = 86400\ntcp_buffer_mib = 4096\n", "(accepted)"},
        {"[[tunnel]]\nid = \"\\u00a018446744073709551615\\u3000\"\n", "(accepted)"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.expected) << c.text;

    // Three links are expected: the config file, the tunnel's `local` key and the reason from the
    // address parser. Joining them into one message early would keep the text but lose the chain.
    const auto chained = parse_config("[[tunnel]]\nid = \"1\"\nlocal = \"x\"\n", "agent.toml");
    ASSERT_TRUE(chained.is_error());
    EXPECT_EQ(chained.error().chain().size(), 3u);
}

TEST(ConfigValidate, DashboardUrl) {
    // The prefix has 20 characters, so this address has exactly 500, the longest accepted. The
    // refused list adds one more letter to reach 501.
    const std::string long_url = "https://example.com/" + std::string(480, 'a');
    for (const std::string& url :
         {std::string("https://dash.example.com/a/b?c=d"), std::string("http://"), long_url}) {
        EXPECT_EQ(error_of("[local_ui]\ndashboard_url = \"" + url + "\"\n"), "(accepted)") << url;
    }
    // The scheme must be lower-case http or https, and spaces, quotes, backticks and angle
    // brackets are refused. The text is pasted into TOML unescaped, so the double quote carries
    // its own backslash to reach the validator as a plain quote.
    for (const std::string& url :
         {std::string("HTTPS://x"), std::string("ftp://x"), std::string("https://a b"),
          std::string("https://a\\\"b"), std::string("https://a`b"), std::string("https://a'b"),
          std::string("https://<b>"), long_url + "a"}) {
        auto config = parse_config("[local_ui]\ndashboard_url = \"" + url + "\"\n", "agent.toml");
        ASSERT_TRUE(config.is_error()) << url;
        EXPECT_TRUE(
            config.error().to_string().starts_with("in config file agent.toml: [local_ui] dashboard_url `"))
            << url;
        EXPECT_TRUE(config.error().to_string().ends_with(
            "` is not a web address like https://dashboard.veskaloom.com/"));
    }
}

TEST(ConfigLoad, MissingFileGivesDefaultsOtherFailuresAreReported) {
    test::TempDir dir;
    // A missing file and a missing parent folder both count as having no configuration, not as a
    // failure.
    EXPECT_EQ(*load_config(dir / "agent.toml"), default_config());
    EXPECT_EQ(*load_config(dir / "missing" / "agent.toml"), default_config());

    test::write_text(dir / "agent.toml", "log_level = \"trace\"\n");
    EXPECT_EQ(load_config(dir / "agent.toml")->log_level, "trace");

    // A folder exists but can't be read as a file, so it must not fall back to the defaults like a
    // missing path.
    const auto folder = load_config(dir.path());
    ASSERT_TRUE(folder.is_error());
    EXPECT_EQ(folder.error().to_string(),
              "cannot read config file " + dir.path().string() + ": not a regular file");

    // The byte E9 followed by a quote is not valid UTF-8. It is reported as a read failure, before
    // any TOML parsing, so the message has no line block.
    test::write_text(dir / "latin1.toml", "log_level = \"caf\xe9\"\n");
    const auto latin1 = load_config(dir / "latin1.toml");
    ASSERT_TRUE(latin1.is_error());
    EXPECT_EQ(latin1.error().to_string(), "cannot read config file " + (dir / "latin1.toml").string() +
                                              ": stream did not contain valid UTF-8");

    // This is valid TOML with an unknown key; the message must carry the path that was loaded.
    test::write_text(dir / "bad.toml", "x = 1\n");
    const auto bad = load_config(dir / "bad.toml");
    ASSERT_TRUE(bad.is_error());
    EXPECT_TRUE(bad.error().to_string().starts_with("The config file " + (dir / "bad.toml").string() +
                                                    " has a mistake:\n"));
}

// The level can be asked for without handling an error: a missing file and a broken one both give
// info. The final text is an array that never closes, so the debug level read a moment earlier
// must not linger.
TEST(ConfigLoad, LogLevelOfAFileThatCannotBeLoadedIsInfo) {
    test::TempDir dir;
    EXPECT_EQ(load_log_level(dir / "agent.toml"), "info");
    test::write_text(dir / "agent.toml", "log_level = \"debug\"\n");
    EXPECT_EQ(load_log_level(dir / "agent.toml"), "debug");
    test::write_text(dir / "agent.toml", "log_level = [\n");
    EXPECT_EQ(load_log_level(dir / "agent.toml"), "info");
}

TEST(ConfigApiUrl, ArgumentThenEnvironmentThenDefault) {
    ::setenv("VESKALOOM_API_URL", "https://env.example/", 1);
    // An argument wins over the variable even when it is empty; only nullopt moves on to the
    // environment.
    EXPECT_EQ(api_base_url("https://given/"), "https://given/");
    EXPECT_EQ(api_base_url(""), "");
    EXPECT_EQ(api_base_url(std::nullopt), "https://env.example/");
    ::setenv("VESKALOOM_API_URL", "", 1);
    // An empty variable counts as unset. So does one that is not UTF-8, tried next with the byte
    // FF, which never occurs in that encoding.
    EXPECT_EQ(api_base_url(std::nullopt), "https://api.veskaloom.com");
    ::setenv("VESKALOOM_API_URL", "https://bad\xff", 1);
    EXPECT_EQ(api_base_url(std::nullopt), "https://api.veskaloom.com");
    ::unsetenv("VESKALOOM_API_URL");
    // The environment belongs to the whole process, so the variable is removed before this last
    // check and does not reach later tests.
    EXPECT_EQ(api_base_url(std::nullopt), "https://api.veskaloom.com");
}

TEST(ConfigTunnelId, NumbersAsWritten) {
    // tunnel_number trims and allows a plus sign and leading zeros, giving 7 here, while
    // parse_tunnel_id refuses even one leading space. Callers holding an id as written in the file
    // need the first.
    EXPECT_EQ(*tunnel_number(" +007 "), 7u);
    EXPECT_EQ(*tunnel_number("18446744073709551615"), 18446744073709551615u);
    EXPECT_TRUE(parse_tunnel_id(" 7").is_error());
}

}  // namespace
}  // namespace veskaloom::config
