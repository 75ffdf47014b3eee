/*
 * Tunes sockets that the caller has already opened: path MTU probing, receive buffer size and the
 * interface they are tied to. Buffer sizes are handled in usable bytes, half of what the kernel
 * reports, so raise_receive_buffer() can compare them with the wanted size and
 * receive_buffer_warning() can judge its result. Failed MTU probing is only logged, while the
 * other setters return their errors.
 */
#include "platform/socket_options.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "platform/game_server_sockets.hpp"
#include "platform/os_error.hpp"

namespace veskaloom::platform {

namespace {

// Linux reports twice the size set, the other half being its bookkeeping (socket(7)); what a
// socket can hold of datagrams is the half.
Result<u32> usable_receive_buffer(int socket) {
    int size = 0;
    socklen_t length = sizeof size;
    if (::getsockopt(socket, SOL_SOCKET, SO_RCVBUF, &size, &length) != 0) return os_error(errno);
    // A reported 425984 gives 212992 usable bytes. The clamp keeps a negative size from turning
    // into a huge unsigned one.
    return static_cast<u32>(std::max(size, 0)) / 2;
}

}  // namespace

void enable_mtu_probing(int socket) {
    const int probe = IP_PMTUDISC_PROBE;
    if (::setsockopt(socket, IPPROTO_IP, IP_MTU_DISCOVER, &probe, sizeof probe) != 0)
        VK_DEBUG(log::k_platform_target, "cannot turn on MTU probing",
                 {"error", os_error(errno).to_string()});
}

// Never shrinks a buffer: one that is already large enough is returned untouched.
Result<u32> raise_receive_buffer(int socket, u32 wanted) {
    const u32 current = VK_TRY(usable_receive_buffer(socket));
    if (current >= wanted) return current;
    // The option takes an int, so larger requests are cut to INT_MAX instead of turning negative.
    const int asked = static_cast<int>(std::min<u32>(wanted, INT_MAX));
    // With CAP_NET_ADMIN the size may pass net.core.rmem_max; without, SO_RCVBUF is capped by it.
    if (::setsockopt(socket, SOL_SOCKET, SO_RCVBUFFORCE, &asked, sizeof asked) != 0 &&
        ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &asked, sizeof asked) != 0)
        return os_error(errno);
    // Read back because the kernel cuts an SO_RCVBUF request to its limit without an error; the
    // result may be below the wanted size.
    return usable_receive_buffer(socket);
}

Result<void> bind_to_interface(int socket, u32 index) {
    int type = 0;
    socklen_t length = sizeof type;
    if (::getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &length) != 0) return os_error(errno);
    // Datagram sockets take the route of set_unicast_interface(); other types are bound to the
    // device itself.
    if (type == SOCK_DGRAM) return set_unicast_interface(socket, index);
    const int value = static_cast<int>(index);
    if (::setsockopt(socket, SOL_SOCKET, SO_BINDTOIFINDEX, &value, sizeof value) != 0) return os_error(errno);
    return {};
}

std::optional<std::string> receive_buffer_warning(u32 granted, u32 wanted) {
    // Warns only below half of the wanted size. With 4 MiB wanted, 2 MiB passes in silence, while
    // 212992 bytes is reported as 208 KiB of 4096 KiB.
    if (granted >= (wanted >> 1)) return std::nullopt;
    return "Linux limits the agent's receive buffer to " + std::to_string(granted / 1024) + " KiB (" +
           std::to_string(wanted / 1024) +
           " KiB wanted), so fast uploads to this server may lose packets and slow down";
}

}  // namespace veskaloom::platform
