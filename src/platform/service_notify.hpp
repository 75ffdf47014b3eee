#pragma once
// A service's reports to systemd, in the notify protocol of sd_notify(3): one datagram of
// "KEY=value" lines per report, sent to the socket that systemd names in $NOTIFY_SOCKET.

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/unique_fd.hpp"

namespace veskaloom::platform {

class ServiceNotifier {
public:
    // The socket named in $NOTIFY_SOCKET (a path, or an abstract name after "@"); the variable
    // is removed, so that no program this one starts reports in its place. Reads and changes
    // the environment: call before other threads exist. Missing or empty: "not started by
    // systemd (NOTIFY_SOCKET is not set)" (kind not_found); a value that cannot name a socket:
    // kind invalid_input; else the system error.
    static Result<ServiceNotifier> from_environment();

    // Sends one report, such as "READY=1\nSTATUS=running". Errors are the system error.
    Result<void> notify(std::string_view report) const;

private:
    ServiceNotifier(UniqueFd socket, std::string address)
        : socket_(std::move(socket)), address_(std::move(address)) {}

    UniqueFd socket_;
    std::string address_;  // the socket's name, "\0" first for an abstract one
};

}  // namespace veskaloom::platform
