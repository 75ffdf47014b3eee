/*
 * Closes the descriptor held, unless negative, before taking the new one.
 */
#include "platform/unique_fd.hpp"

#include <unistd.h>

namespace veskaloom::platform {

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

}  // namespace veskaloom::platform
