/*
 * Checks where the agent's config file, state folder and runtime folder are placed for a user, for
 * the whole machine and for one given folder. Tables of cases go through the path functions, and
 * the last step, resolve_paths, takes the user or system set as its base and puts overrides over
 * it. The environment is shared by the whole process, so tests that depend on it set it first.
 */
#include "platform/paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

namespace veskaloom::platform {
namespace {

namespace fs = std::filesystem;

// Sets exactly the given variables among those the paths depend on.
void set_environment(const std::map<std::string, std::string>& values) {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"}) {
        // A name missing from the map is unset, so neither the caller's environment nor an earlier
        // case leaks into this one.
        auto it = values.find(name);
        if (it == values.end())
            ::unsetenv(name);
        else
            ::setenv(name, it->second.c_str(), 1);
    }
}

struct UserCase {
    std::map<std::string, std::string> environment;
    AgentPaths expected;
};

TEST(UserPaths, FollowTheXdgFolders) {
    // An empty or relative XDG value counts as unset: "rel" with HOME /home/a gives
    // /home/a/.config. Without XDG_RUNTIME_DIR the runtime folder is `run` inside the state
    // folder, so /s/ alone leads to /s/veskaloom/run. Without an absolute HOME either, the base is
    // the current folder.
    const UserCase cases[] = {
        {{{"HOME", "/home/a"},
          {"XDG_CONFIG_HOME", "/c"},
          {"XDG_STATE_HOME", "/s"},
          {"XDG_RUNTIME_DIR", "/run/user/1000"}},
         {"/c/veskaloom/agent.toml", "/s/veskaloom", "/run/user/1000/veskaloom"}},
        {{{"HOME", "/home/a"}},
         {"/home/a/.config/veskaloom/agent.toml", "/home/a/.local/state/veskaloom",
          "/home/a/.local/state/veskaloom/run"}},
        {{{"HOME", "/home/a"},
          {"XDG_CONFIG_HOME", "rel"},
          {"XDG_STATE_HOME", ""},
          {"XDG_RUNTIME_DIR", "run"}},
         {"/home/a/.config/veskaloom/agent.toml", "/home/a/.local/state/veskaloom",
          "/home/a/.local/state/veskaloom/run"}},
        {{{"XDG_STATE_HOME", "/s/"}}, {"./veskaloom/agent.toml", "/s/veskaloom", "/s/veskaloom/run"}},
        {{}, {"./veskaloom/agent.toml", "./veskaloom", "./veskaloom/run"}},
        {{{"HOME", "relative"}}, {"./veskaloom/agent.toml", "./veskaloom", "./veskaloom/run"}},
    };
    for (const UserCase& c : cases) {
        set_environment(c.environment);
        EXPECT_EQ(user_paths(), c.expected) << c.expected.config_file;
    }
}

TEST(ProductDirFromEnv, NeedsAnAbsolutePath) {
    const std::pair<const char*, fs::path> cases[] = {
        {nullptr, "./veskaloom"}, {"", "./veskaloom"},     {"relative/dir", "./veskaloom"},
        {"/x", "/x/veskaloom"},   {"/x/", "/x/veskaloom"}, {"/a b/\xff", "/a b/\xff/veskaloom"},
    };
    for (const auto& [value, expected] : cases) {
        // Null stands for an unset variable, which differs from an empty one, and it must not be
        // streamed as text either.
        if (value)
            ::setenv("VESKALOOM_TEST_DIR", value, 1);
        else
            ::unsetenv("VESKALOOM_TEST_DIR");
        EXPECT_EQ(product_dir_from_env("VESKALOOM_TEST_DIR"), expected) << (value ? value : "unset");
    }
}

TEST(SystemPaths, AreTheMachineWideFolders) {
    EXPECT_EQ(system_paths(),
              (AgentPaths{"/etc/veskaloom/agent.toml", "/var/lib/veskaloom", "/run/veskaloom"}));
    EXPECT_EQ(paths_in_dir("/srv/old"),
              (AgentPaths{"/srv/old/agent.toml", "/srv/old/state", "/srv/old/run"}));
    EXPECT_EQ(paths_in_dir("old"), (AgentPaths{"old/agent.toml", "old/state", "old/run"}));
}

TEST(UserPathsOf, AreAnotherUsersDefaultFolders) {
    // Home and user id are passed in, so the runtime folder comes straight from the id, 1000 here,
    // rather than from XDG_RUNTIME_DIR.
    EXPECT_EQ(user_paths_of("/home/ann", 1000),
              (AgentPaths{"/home/ann/.config/veskaloom/agent.toml", "/home/ann/.local/state/veskaloom",
                          "/run/user/1000/veskaloom"}));
}

struct ResolveCase {
    const char* name;
    ServiceState service;
    bool root;
    PathOverrides overrides;
    AgentPaths expected;
};

TEST(ResolvePaths, PicksTheInstallThenAppliesEachOverride) {
    set_environment({{"HOME", "/home/a"}});
    const AgentPaths user = user_paths();
    const AgentPaths system = system_paths();
    // Among these cases the user's own folders are the base just for NotInstalled without root; a
    // failed service query counts as installed. An override replaces its own field and leaves the
    // other two, and it is kept as written, relative or with its trailing slash.
    const ResolveCase cases[] = {
        {"user", ServiceState::NotInstalled, false, {}, user},
        {"root", ServiceState::NotInstalled, true, {}, system},
        {"installed and stopped", ServiceState::Stopped, false, {}, system},
        {"running", ServiceState::Running, false, {}, system},
        {"changing", ServiceState::Changing, false, {}, system},
        {"query failed", ServiceState::Unknown, false, {}, system},
        {"config only",
         ServiceState::NotInstalled,
         false,
         {"/etc/x.toml", {}, {}},
         {"/etc/x.toml", user.state_dir, user.runtime_dir}},
        {"state only",
         ServiceState::Stopped,
         false,
         {{}, "/srv/s", {}},
         {system.config_file, "/srv/s", system.runtime_dir}},
        {"runtime relative",
         ServiceState::NotInstalled,
         false,
         {{}, {}, "run2"},
         {user.config_file, user.state_dir, "run2"}},
        {"trailing separator kept",
         ServiceState::NotInstalled,
         false,
         {{}, "s/", {}},
         {user.config_file, "s/", user.runtime_dir}},
        {"all three", ServiceState::Running, true, {"a.toml", "s", "r"}, {"a.toml", "s", "r"}},
    };
    for (const ResolveCase& c : cases)
        EXPECT_EQ(resolve_paths(c.overrides, c.service, c.root), c.expected) << c.name;
}

TEST(SameComponents, IgnoresOnlyEmptyComponents) {
    // Doubled and trailing slashes make empty components, which are skipped. A leading slash, a
    // `.` and letter case still count.
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"/run/veskaloom", "/run/veskaloom", true},    {"/run/veskaloom", "/run/veskaloom/", true},
        {"/run//veskaloom", "/run/veskaloom", true},   {"/run/veskaloom", "/run/Veskaloom", false},
        {"/run/veskaloom", "/run/./veskaloom", false}, {"/run/veskaloom", "run/veskaloom", false},
        {"/run/veskaloom", "/run/veskaloom/x", false}, {"", "", true},
    };
    for (const auto& [a, b, same] : cases) EXPECT_EQ(same_components(a, b), same) << a << " " << b;
}

TEST(IsMachineWide, ComparesAllThreeFields) {
    // The trailing slash on the state folder still matches, as fields are compared by components
    // and not as text.
    AgentPaths paths{"/etc/veskaloom/agent.toml", "/var/lib/veskaloom/", "/run/veskaloom"};
    EXPECT_TRUE(is_machine_wide(paths));
    paths.state_dir = "/srv/state";
    EXPECT_FALSE(is_machine_wide(paths));
}

}  // namespace
}  // namespace veskaloom::platform
