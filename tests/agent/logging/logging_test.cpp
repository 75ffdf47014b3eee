/*
 * Sets up the process logger in its two modes, a log file or the console with a copy in the
 * in-memory ring, then logs through the macros and reads back what arrived. The logger, the ring,
 * the active log file and the VESKALOOM_LOG variable all belong to the process, not to a test. The
 * fixture resets the logger and clears the variable around each test. Tests that compare or parse
 * the whole ring need it to hold no earlier lines.
 */
#include "agent/logging/logging.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "base/log.hpp"
#include "platform/access.hpp"
#include "testkit/child_process.hpp"
#include "testkit/temp_dir.hpp"

namespace veskaloom::logging {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;

// The variable is cleared beforehand because one exported by the caller's shell would override the
// level a test passes, and afterwards because a value set by a test outlives it.
class LoggingSetUp : public ::testing::Test {
protected:
    void SetUp() override {
        log::reset_for_testing();
        unsetenv("VESKALOOM_LOG");
    }
    void TearDown() override {
        log::reset_for_testing();
        unsetenv("VESKALOOM_LOG");
    }
};

std::string ring_text() { return log_ring().contents().bytes; }

// The mask keeps the setuid, setgid and sticky bits along with the permissions. A failed stat
// gives 0, which matches none of the modes expected here.
unsigned mode_of(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// The first successful file-mode set-up of the process; the active log file is set only once.
TEST_F(LoggingSetUp, ServiceLogIsAPrivateFileOfTextLinesThatIsTheRecentLog) {
    TempDir dir;
    const auto paths = platform::paths_in_dir(dir.path());
    auto set_up = open_service_log(paths, "debug");
    ASSERT_TRUE(set_up.has_value()) << set_up.error().to_string();
    const auto path = log_file_path(paths);
    EXPECT_EQ(path, dir / "state" / "logs" / "veskaloom.log");

    // Two of these four events may reach the file. "debug" opens veskaloom_agent down to debug, so
    // its trace event is dropped, while veskaloom_netstack is heard at warn but not at info.
    VK_DEBUG("veskaloom_agent::runtime", "agent started", {"version", "0.1.0"});
    VK_TRACE("veskaloom_agent::runtime", "hidden");
    VK_INFO("veskaloom_netstack", "hidden");
    VK_WARN("veskaloom_netstack::tcp", "segment dropped");

    EXPECT_EQ(mode_of(paths.state_dir / "logs"), 0700u);
    EXPECT_EQ(mode_of(path), 0600u);
    const std::string text = read_text(path);
    // regex_match has to cover the entire text, so this also proves that neither hidden event was
    // written.
    EXPECT_TRUE(std::regex_match(
        text,
        std::regex(
            "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z DEBUG agent started version=\"0.1.0\"\n"
            "\\S+  WARN segment dropped\n")))
        << text;
    // Once a file is active, the recent log is read from it. The ring gets nothing in this mode,
    // as the last check of the test shows.
    EXPECT_EQ(active_log_file(), path);
    EXPECT_EQ(read_recent_log(), text);

    // The first logger is still installed, so a second set-up fails, and that failure must leave
    // the active file's path as it was.
    auto again = init_file_logging("info", dir / "boost.log");
    ASSERT_TRUE(again.is_error());
    EXPECT_EQ(again.error().to_string(), "a logger is already installed in this process");
    EXPECT_EQ(active_log_file(), path);
    EXPECT_TRUE(ring_text().empty());
}

TEST_F(LoggingSetUp, FileModeFiltersAtTheGivenLevel) {
    TempDir dir;
    const auto path = dir / "boost.log";
    ASSERT_TRUE(init_file_logging("info", path).has_value());
    VK_INFO("veskaloom_agent::boost", "heard");
    VK_DEBUG("veskaloom_agent::boost", "not heard");
    const std::string text = read_text(path);
    EXPECT_NE(text.find("  INFO heard\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("not heard"), std::string::npos);
    // A usable level brings no warning about the filter into the file.
    EXPECT_EQ(text.find("WARN"), std::string::npos);
}

TEST_F(LoggingSetUp, FileModeFailsWhenTheFileCannotBeOpened) {
    TempDir dir;
    // Plain file set-up does not create the parent folder, whereas open_service_log makes the logs
    // folder itself.
    const auto path = dir / "missing" / "veskaloom.log";
    auto set_up = init_file_logging("info", path);
    ASSERT_TRUE(set_up.is_error());
    EXPECT_EQ(set_up.error().to_string(),
              "cannot write " + path.string() + ": No such file or directory (os error 2)");
    // A failed set-up leaves no logger installed, so even errors are off.
    EXPECT_FALSE(log::enabled(log::Level::error, "veskaloom_agent::runtime"));
}

TEST_F(LoggingSetUp, LogsFolderThatCannotBeMadeIsThePlainSystemError) {
    TempDir dir;
    auto paths = platform::paths_in_dir(dir.path());
    // A plain file holds the name of the state folder, so nothing can be created below it. The
    // error has no "cannot write" prefix because it arises from making the folder, before any log
    // file is opened.
    write_text(dir / "state", "a file where the state folder belongs");
    auto set_up = open_service_log(paths, "info");
    ASSERT_TRUE(set_up.is_error());
    EXPECT_EQ(set_up.error().to_string(), "Not a directory (os error 20)");
}

// The service log may be written as root: it never follows a link, and its folder must be as
// private as the other folders that hold secrets.
TEST_F(LoggingSetUp, ServiceLogRefusesALinkAndAFolderOthersCanWrite) {
    TempDir dir;
    const auto paths = platform::paths_in_dir(dir.path());
    // Makes the folder private first, so that the link is the only reason left to refuse.
    ASSERT_TRUE(platform::ensure_private_dir(paths.state_dir / "logs"));
    const auto elsewhere = dir / "elsewhere";
    write_text(elsewhere, "kept\n");
    std::filesystem::create_symlink(elsewhere, log_file_path(paths));
    auto linked = open_service_log(paths, "info");
    ASSERT_TRUE(linked.is_error());
    EXPECT_EQ(linked.error().to_string(), "cannot write " + log_file_path(paths).string() +
                                              ": Too many levels of symbolic links (os error 40)");
    EXPECT_EQ(read_text(elsewhere), "kept\n");

    // With the link gone, the folder's mode is the only reason left to refuse. chmod ignores the
    // umask, so the folder really becomes 0777.
    std::filesystem::remove(log_file_path(paths));
    ASSERT_EQ(::chmod((paths.state_dir / "logs").c_str(), 0777), 0);
    auto open_folder = open_service_log(paths, "info");
    ASSERT_TRUE(open_folder.is_error());
    const std::string logs = (paths.state_dir / "logs").string();
    EXPECT_EQ(open_folder.error().to_string(), "the logs directory " + logs +
                                                   " is not safe for the service log: other users can write "
                                                   "to it. Make it yours and private (chmod 700 " +
                                                   logs + ")");
    // The folder is judged before the log file is created, so a refusal leaves no file behind.
    EXPECT_FALSE(std::filesystem::exists(log_file_path(paths)));
}

TEST_F(LoggingSetUp, ConsoleModeWritesJsonLinesIntoTheRing) {
    // The second argument selects JSON lines; false gives the text layout.
    init_logging("debug", true);
    VK_DEBUG("veskaloom_agent::linkmgr", "pop measured", {"pop", "fra1"}, {"rtt_ms", 23u});
    const std::string text = ring_text();
    ASSERT_FALSE(text.empty());
    ASSERT_EQ(text.back(), '\n');
    // ordered_json keeps keys in the order they were written, where plain json would sort them and
    // hide a wrong order. parse accepts a single value, so a second line in the ring would fail
    // the test.
    const auto line = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (const auto& [key, value] : line.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "fields", "target"}));
    EXPECT_EQ(line["level"], "DEBUG");
    EXPECT_EQ(line["target"], "veskaloom_agent::linkmgr");
    EXPECT_EQ(line["fields"],
              nlohmann::ordered_json::parse(R"({"message":"pop measured","pop":"fra1","rtt_ms":23})"));
}

// Both warnings are log lines themselves, and the info fallback lets them through to the ring.
TEST_F(LoggingSetUp, UnusableLevelFallsBackToInfoAndSaysSo) {
    init_logging("verbose", false);
    VK_INFO("veskaloom_agent::runtime", "still heard");
    VK_DEBUG("veskaloom_agent::runtime", "not heard");
    const std::string text = ring_text();
    EXPECT_NE(text.find("  WARN ignoring invalid log filter directive directive=\"verbose\" "
                        "reason=\"unknown level `verbose`\"\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("  WARN no valid log level, using info\n"), std::string::npos);
    EXPECT_NE(text.find("  INFO still heard\n"), std::string::npos);
    EXPECT_EQ(text.find("not heard"), std::string::npos);
}

// The variable replaces the level instead of adding to it: the "error" argument alone would let
// the veskaloom_agent::state event through, but the variable names only veskaloom_agent::runtime.
TEST_F(LoggingSetUp, ValidEnvironmentFilterOverridesTheLevel) {
    ASSERT_EQ(setenv("VESKALOOM_LOG", "veskaloom_agent::runtime=trace", 1), 0);
    init_logging("error", false);
    VK_TRACE("veskaloom_agent::runtime", "tick");
    VK_ERROR("veskaloom_agent::state", "elsewhere");
    const std::string text = ring_text();
    EXPECT_NE(text.find(" TRACE tick\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("elsewhere"), std::string::npos);
}

// `veskaloom run 2>&1 | head`: once head is gone, the log lines are lost, not the process.
TEST_F(LoggingSetUp, ConsoleModeOutlivesAStandardErrorNobodyReads) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ::close(ends[0]);
    // The read end is already closed here, so a write to the pipe fails with EPIPE and raises
    // SIGPIPE, whose default action kills the process. The child can return 0 only if it outlives
    // that write and the ring still got the line that standard error lost.
    test::ChildProcess child([&] {
        ::signal(SIGPIPE, SIG_DFL);  // as a program starts
        ::dup2(ends[1], STDERR_FILENO);
        init_logging("info", false);
        VK_WARN("veskaloom_agent::runtime", "nobody reads this");
        return ring_text().find("nobody reads this") != std::string::npos ? 0 : 1;
    });
    ::close(ends[1]);
    EXPECT_EQ(child.wait(), 0);
}

}  // namespace
}  // namespace veskaloom::logging
