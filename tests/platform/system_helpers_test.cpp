/*
 * Checks small helpers around the system: opening a web address, socket options, and the device
 * and host names. The browser tests run a script in place of the real launcher, which writes its
 * arguments to a file for the test to read, while scoped environment variables make the process
 * look as if it has a display or not. The socket tests set an option through the helper and read
 * the result back from the kernel. As the environment belongs to the whole process, tests that
 * change it must not run side by side in one process.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/browser.hpp"
#include "platform/device_name.hpp"
#include "platform/socket_options.hpp"
#include "platform/unique_fd.hpp"
#include "testkit/child_process.hpp"
#include "testkit/root.hpp"
#include "testkit/temp_dir.hpp"

namespace veskaloom::platform {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Replaces an environment variable for the life of the object.
class ScopedEnv {
public:
    // Passing no value removes the variable, which differs from setting it to an empty text.
    // Objects for the same variable may be nested: they are destroyed in reverse order, so each
    // puts back what it found.
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        // The old value is copied, because the text getenv points to may change with the next
        // setenv.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; string literals do.
    const char* name_;
    std::optional<std::string> old_;
};

// A launcher of our own that records its arguments one per line.
struct FakeXdgOpen {
    // Declared first because launcher and record are paths inside it, and removed last for the
    // same reason.
    TempDir dir;
    fs::path launcher = dir / "xdg-open";
    fs::path record = dir / "opened";
    // By default the tests see an X display and no Wayland one, whatever the machine running them
    // has.
    ScopedEnv display{"DISPLAY", ":99"};
    ScopedEnv wayland{"WAYLAND_DISPLAY", std::nullopt};

    explicit FakeXdgOpen(int exit_code) {
        test::write_text(launcher, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> " +
                                       record.native() + "; done\nexit " + std::to_string(exit_code) + "\n");
        ::chmod(launcher.c_str(), 0755);
    }
    // The script writes one line per argument, so the file appears only when it was run with at
    // least one.
    bool called() const { return fs::exists(record); }
};

TEST(OpenInBrowser, PassesTheAddressAsOneArgumentWithoutAShell) {
    FakeXdgOpen xdg(0);
    // A shell would split this text at the semicolon and the ampersand, and would run touch, with
    // ${IFS} standing in for the space. The record must hold the address unchanged on one line,
    // and no file called pwned may appear.
    const std::string url = "http://127.0.0.1:1234/#ticket=a;touch${IFS}pwned&b=$(id)";
    EXPECT_TRUE(open_in_browser(url, xdg.launcher));
    EXPECT_EQ(test::read_text(xdg.record), url + "\n");
    EXPECT_TRUE(open_in_browser("https://example.com/", xdg.launcher));
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

TEST(OpenInBrowser, RefusesOtherSchemesAndReportsFailures) {
    {
        FakeXdgOpen xdg(0);
        // The scheme has to match exactly and at the very start: capitals, a longer scheme that
        // begins with "http", an empty text and a leading space are all refused, before the
        // launcher is run.
        for (const char* url : {"HTTP://127.0.0.1/", "file:///etc/passwd", "httpx://a", "", " http://a"})
            EXPECT_FALSE(open_in_browser(url, xdg.launcher)) << url;
        EXPECT_FALSE(xdg.called());
    }
    {
        FakeXdgOpen xdg(0);
        // Hides the display set by xdg. With neither variable present nothing is started; the
        // Wayland variable alone is enough further down.
        ScopedEnv no_display("DISPLAY", std::nullopt);
        EXPECT_FALSE(open_in_browser("http://127.0.0.1/", xdg.launcher));
        EXPECT_FALSE(xdg.called());
        ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
        EXPECT_TRUE(open_in_browser("http://127.0.0.1/", xdg.launcher));
    }
    {
        // The launcher's exit code counts: it runs, returns 3, and the call reports failure.
        FakeXdgOpen xdg(3);
        EXPECT_FALSE(open_in_browser("http://127.0.0.1/", xdg.launcher));
        EXPECT_TRUE(xdg.called());
    }
}

// The launcher is run by its path: one that is missing fails, whatever PATH offers instead.
TEST(OpenInBrowser, NeverLooksTheLauncherUpInPath) {
    FakeXdgOpen on_path(0);
    // A working launcher can be found through PATH here, so a lookup by name would succeed and
    // leave a record. Neither the missing path nor the bare name may lead to it.
    ScopedEnv path("PATH", on_path.dir.path().native());
    EXPECT_FALSE(open_in_browser("http://127.0.0.1/", on_path.dir / "missing" / "xdg-open"));
    EXPECT_FALSE(open_in_browser("http://127.0.0.1/", "xdg-open"));
    EXPECT_FALSE(on_path.called());
}

int socket_option(int fd, int level, int name) {
    int value = -1;
    socklen_t size = sizeof value;
    EXPECT_EQ(::getsockopt(fd, level, name, &value, &size), 0);
    return value;
}

TEST(SocketOptions, MtuProbing) {
    UniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    enable_mtu_probing(udp.get());
    // In this mode Linux sends with the "don't fragment" bit set and ignores the path MTU it has
    // learned, so the sender can probe for larger packets itself.
    EXPECT_EQ(socket_option(udp.get(), IPPROTO_IP, IP_MTU_DISCOVER), IP_PMTUDISC_PROBE);
    // Not an IPv4 socket: the failure is only logged.
    UniqueFd local(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    enable_mtu_probing(local.get());
}

u32 rmem_max() { return static_cast<u32>(std::stoul(test::read_text("/proc/sys/net/core/rmem_max"))); }

TEST(SocketOptions, RaiseReceiveBuffer) {
    UniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // Linux doubles the requested size for its own bookkeeping: where the cap allows 200000, it
    // reports 400000, and the helper returns half of that. Asking for 150000 afterwards must not
    // shrink the buffer.
    const int asked = 200000;
    ASSERT_EQ(::setsockopt(udp.get(), SOL_SOCKET, SO_RCVBUF, &asked, sizeof asked), 0);
    const int reported = socket_option(udp.get(), SOL_SOCKET, SO_RCVBUF);

    // Already large enough: unchanged. The usable size is half of what Linux reports.
    EXPECT_EQ(raise_receive_buffer(udp.get(), 150000).value_or(0), 200000u);
    EXPECT_EQ(socket_option(udp.get(), SOL_SOCKET, SO_RCVBUF), reported);

    // Raised: the link sockets' 512 KiB are usable (root passes the system's cap), as the
    // kernel's figure shows.
    const u32 usable = ::geteuid() == 0 ? 0x80000u : std::min(0x80000u, rmem_max());
    EXPECT_EQ(raise_receive_buffer(udp.get(), 0x80000).value_or(0), usable);
    EXPECT_EQ(socket_option(udp.get(), SOL_SOCKET, SO_RCVBUF), static_cast<int>(2 * usable));

    EXPECT_FALSE(raise_receive_buffer(-1, 0x80000));
}

// Past net.core.rmem_max only a privileged process gets what it wants; any other gets the cap,
// which the warning then names.
TEST(SocketOptions, RaiseReceiveBufferPastTheSystemCap) {
    VK_REQUIRE_ROOT("for the privileged half");
    const u32 cap = rmem_max();
    // The bound keeps 4 * cap at 2^30 or less, well within a u32.
    if (cap > (1u << 28)) VK_SKIP_ROOT_TEST("net.core.rmem_max is too large to pass here");
    const u32 wanted = 4 * cap;
    UniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(raise_receive_buffer(udp.get(), wanted).value_or(0), wanted);

    // Root is given up in a child, so this process keeps it for the tests that follow. If the
    // change of user fails, the returned text cannot match the expected one.
    const std::string unprivileged = test::output_of_child([&] {
        if (!test::become_user(test::spare_user_id(0), test::spare_user_id(0))) return std::string("no user");
        UniqueFd own(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        const u32 granted = raise_receive_buffer(own.get(), wanted).value_or(0);
        return std::to_string(granted) + (receive_buffer_warning(granted, wanted) ? " warned" : " quiet");
    });
    EXPECT_EQ(unprivileged, std::to_string(cap) + " warned");
}

TEST(SocketOptions, ReceiveBufferWarning) {
    EXPECT_EQ(receive_buffer_warning(256 * 1024, 512 * 1024), std::nullopt);
    EXPECT_EQ(receive_buffer_warning(1 << 20, 512 * 1024), std::nullopt);
    // One KiB less than the first case above is enough for the warning: 256 of 512 KiB passes in
    // silence, 255 does not.
    EXPECT_EQ(receive_buffer_warning(255 * 1024, 512 * 1024),
              "Linux limits the agent's receive buffer to 255 KiB (512 KiB wanted), so fast "
              "uploads to this server may lose packets and slow down");
    // Sizes are rounded down to whole KiB, so 1023 bytes are shown as 0.
    EXPECT_EQ(receive_buffer_warning(1023, 4096).value_or(""),
              "Linux limits the agent's receive buffer to 0 KiB (4 KiB wanted), so fast "
              "uploads to this server may lose packets and slow down");
}

TEST(DeviceName, KeepsLettersNumbersAndSevenMarks) {
    // The marks kept are the space and - _ . + ( ). Letters and numbers of other scripts stay too,
    // while emoji, control characters and invalid bytes are dropped without a replacement. Dropped
    // characters do not use up the limit: "a!b!c!d" with a limit of 3 gives "abc", not "a!b".
    const struct {
        std::string_view text;
        std::size_t limit;
        std::string_view expected;
    } cases[] = {
        {"Living-room PC #2 (old)!", 64, "Living-room PC 2 (old)"},
        {"Café-Laptop", 64, "Café-Laptop"},
        {"a!b!c!d", 3, "abc"},
        {"x_y.z+(1)", 64, "x_y.z+(1)"},
        {"Ⅻ²٣ΣΩ日本", 64, "Ⅻ²٣ΣΩ日本"},
        {"tab\there\nnew😀line", 64, "tabherenewline"},
        {"bad\xff\xfe bytes", 64, "bad bytes"},
        {"abc", 0, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_device_name(c.text, c.limit), c.expected) << c.text;
}

TEST(DeviceName, HostName) {
    utsname names{};
    ASSERT_EQ(::uname(&names), 0);
    EXPECT_EQ(host_name(), names.nodename);
}

}  // namespace
}  // namespace veskaloom::platform
