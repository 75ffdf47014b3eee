#include "base/error.hpp"

#include <cerrno>
#include <cstring>

namespace veskaloom {

Error::Error(std::string message, ErrorKind kind, int os_error)
    : chain_{std::move(message)}, kind_(kind), os_error_(os_error) {}

namespace {
std::string errno_text(int err) {
    char buffer[256];
    // GNU strerror_r returns a pointer that may or may not be the buffer.
    const char* text = strerror_r(err, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(err) + ")";
}
}  // namespace

Error Error::from_errno(std::string_view what, int err) {
    return Error(errno_text(err), error_kind_from_errno(err), err).context(std::string(what));
}

Error Error::from_os(int err) { return Error(errno_text(err), error_kind_from_errno(err), err); }

Error& Error::context(std::string outer) & {
    if (!outer.empty()) chain_.insert(chain_.begin(), std::move(outer));
    return *this;
}

Error&& Error::context(std::string outer) && { return std::move(context(std::move(outer))); }

std::string Error::to_string() const {
    std::string text;
    for (const auto& part : chain_) {
        if (!text.empty()) text += ": ";
        text += part;
    }
    return text;
}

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

}  // namespace veskaloom
