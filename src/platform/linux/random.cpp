/*
 * Supplies random bytes from the kernel's getrandom through one shared RandomSource.
 */
#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>

#include "platform/os_error.hpp"

namespace veskaloom::platform {

namespace {
class KernelRandom final : public RandomSource {
public:
    Result<void> fill(std::span<std::uint8_t> out) override {
        std::size_t done = 0;
        // getrandom may give fewer bytes than asked for, so the loop continues behind those
        // already filled. An empty span returns at once.
        while (done < out.size()) {
            ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                return os_error("getrandom", errno);
            }
            done += static_cast<std::size_t>(n);
        }
        return {};
    }
};
}  // namespace

RandomSource& system_random() {
    // Created on first use, and it holds no state of its own.
    static KernelRandom source;
    return source;
}

}  // namespace veskaloom::platform
