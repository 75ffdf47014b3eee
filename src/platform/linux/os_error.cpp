/*
 * Turns errno values into the program's Error: the C library's text with the number appended, a
 * portable ErrorKind, and the raw number for callers that look for one value. The other overloads
 * end in os_error(int), so text and kind are made in one place.
 */
#include "platform/os_error.hpp"

#include <cerrno>
#include <cstring>
#include <string>

namespace veskaloom::platform {

namespace {
std::string errno_text(int err) {
    char buffer[256];
    // GNU strerror_r returns a pointer that may or may not be the buffer.
    const char* text = strerror_r(err, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(err) + ")";
}
}  // namespace

Error os_error(int err) { return Error(errno_text(err), error_kind_from_errno(err), err); }

Error os_error(std::string_view what, int err) { return os_error(err).context(std::string(what)); }

// The category is not looked at, so the code has to carry an errno value.
Error os_error(const std::error_code& code) { return os_error(code.value()); }

// Several numbers can share one kind; values without a case become ErrorKind::other.
ErrorKind error_kind_from_errno(int err) {
    switch (err) {
        case ENOENT:
        case ENOTDIR: return ErrorKind::not_found;
        case EACCES:
        case EPERM:
        case EROFS: return ErrorKind::permission_denied;
        case EEXIST: return ErrorKind::already_exists;
        case EINVAL: return ErrorKind::invalid_input;
        case ETIMEDOUT: return ErrorKind::timed_out;
        // On Linux EWOULDBLOCK is the same number, so a case of its own would not compile.
        case EAGAIN: return ErrorKind::would_block;
        case EINTR: return ErrorKind::interrupted;
        case ENOSYS:
        case EOPNOTSUPP: return ErrorKind::unsupported;
        case EFBIG:
        case E2BIG:
        case EMSGSIZE: return ErrorKind::too_large;
        case ECONNREFUSED: return ErrorKind::connection_refused;
        case ECONNRESET: return ErrorKind::connection_reset;
        case ENETUNREACH:
        case EHOSTUNREACH: return ErrorKind::network_unreachable;
        case ENOMEM: return ErrorKind::out_of_memory;
        default: return ErrorKind::other;
    }
}

}  // namespace veskaloom::platform
