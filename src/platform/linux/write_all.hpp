#pragma once
// Writing a whole buffer to a descriptor, shared by the Linux file helpers.

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace veskaloom::platform {

// Writes all the bytes, retrying short and interrupted writes; the plain system error.
Result<void> write_all(int fd, ByteView bytes);

}  // namespace veskaloom::platform
