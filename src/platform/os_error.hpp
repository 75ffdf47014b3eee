#pragma once
// Errors of system calls: an errno value becomes an Error with the system's text and an
// ErrorKind, so that code outside platform branches on the kind alone.

#include <string_view>
#include <system_error>

#include "base/error.hpp"

namespace veskaloom::platform {

// "<strerror text> (os error N)", its kind derived from `err`, which it also keeps.
Error os_error(int err);
// The same with `what` in front: "<what>: <strerror text> (os error N)".
Error os_error(std::string_view what, int err);
// An error of the standard library's file-system calls, which carry errno values.
Error os_error(const std::error_code& code);

ErrorKind error_kind_from_errno(int err);

}  // namespace veskaloom::platform
