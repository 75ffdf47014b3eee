/*
 * Builds route netlink requests, exchanges them with the kernel and picks attributes out of the
 * answers. A request is collected in a byte buffer: headers first, then attributes, and last the
 * total length and sequence number, filled in just before sending. Each exchange opens its own
 * socket and ends at an acknowledgement, the first wanted answer, an error or a timeout. An answer
 * is handed back as one whole message, header included, which is the form the attribute reader
 * expects.
 */
#include "platform/linux/netlink.hpp"

#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>

#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"

namespace veskaloom::platform::netlink {

namespace {

// The kernel answers at once; the limit only keeps a wedged kernel from holding a caller.
constexpr timeval k_answer_limit{5, 0};

// The header of the message at `offset`, when a whole message lies there.
std::optional<nlmsghdr> header_at(ByteView bytes, std::size_t offset) {
    nlmsghdr header{};
    if (offset > bytes.size() || bytes.size() - offset < sizeof header) return std::nullopt;
    std::memcpy(&header, bytes.data() + offset, sizeof header);
    // A length of 0 would keep the caller's loop on the same message, and one past the end would
    // let it read beyond the received bytes.
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > bytes.size() - offset) return std::nullopt;
    return header;
}

Result<UniqueFd> open_route_socket() {
    UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!fd) return os_error("netlink socket", errno);
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &k_answer_limit, sizeof k_answer_limit) != 0)
        return os_error("netlink socket", errno);
    // Acknowledgements without a copy of the request.
    const int on = 1;
    (void)::setsockopt(fd.get(), SOL_NETLINK, NETLINK_CAP_ACK, &on, sizeof on);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
        return os_error("netlink socket", errno);
    return fd;
}

// Sends the request and reads until its acknowledgement or, with `want_answer`, its first
// answer; gives that answer (empty for an acknowledgement).
Result<ByteBuffer> exchange(Request& request, bool want_answer) {
    const UniqueFd fd = VK_TRY(open_route_socket());
    // A fixed number is enough because the socket is new for each exchange and carries a single
    // request.
    constexpr u32 sequence = 1;
    // When an answer is wanted no acknowledgement is asked for; a refusal still arrives as
    // NLMSG_ERROR.
    const ByteView message = request.finish(sequence, want_answer ? 0 : NLM_F_ACK);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel) < 0)
        return os_error("netlink request", errno);

    std::array<u8, 16384> buffer;
    for (;;) {
        const ssize_t received = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
        if (received < 0) {
            if (errno == EINTR) continue;
            // On this blocking socket EAGAIN means that the receive timeout ran out.
            if (errno == EAGAIN) return Error("the kernel did not answer", ErrorKind::timed_out);
            return os_error("netlink answer", errno);
        }
        const ByteView bytes = ByteView(buffer).first(static_cast<std::size_t>(received));
        std::size_t offset = 0;
        // One read can hold several messages, each starting at an aligned offset: after a 37-byte
        // message the next starts at 40. The last step may pass the end, which header_at checks
        // for.
        for (std::optional<nlmsghdr> header; (header = header_at(bytes, offset));
             offset += aligned(header->nlmsg_len)) {
            if (header->nlmsg_seq != sequence) continue;
            const ByteView whole = bytes.subspan(offset, header->nlmsg_len);
            if (header->nlmsg_type == NLMSG_ERROR) {
                nlmsgerr error{};
                if (whole.size() < k_header_size + sizeof error)
                    return Error("short netlink acknowledgement", ErrorKind::invalid_data);
                std::memcpy(&error, whole.data() + k_header_size, sizeof error);
                // The kernel sends a negated errno, and 0 is the plain acknowledgement: -17 is
                // reported as errno 17, EEXIST.
                if (error.error != 0) return os_error(-error.error);
                return ByteBuffer{};
            }
            if (header->nlmsg_type == NLMSG_DONE) return ByteBuffer{};
            if (want_answer) return ByteBuffer(whole.begin(), whole.end());
        }
    }
}

}  // namespace

// The length and sequence number stay zero until finish fills them in.
Request::Request(u16 type, u16 flags, ByteView family_header) {
    bytes_.resize(k_header_size);
    nlmsghdr header{};
    header.nlmsg_type = type;
    header.nlmsg_flags = static_cast<u16>(flags | NLM_F_REQUEST);
    std::memcpy(bytes_.data(), &header, sizeof header);
    bytes_.insert(bytes_.end(), family_header.begin(), family_header.end());
    bytes_.resize(aligned(bytes_.size()));
}

// rta_len leaves out the padding after the value, while the buffer grows by the padded size so
// that the next attribute starts aligned. Through add_string, "tun0" has 5 bytes with its zero, so
// rta_len is 9 and the buffer grows by 12.
void Request::add(u16 type, ByteView value) {
    rtattr attribute{};
    attribute.rta_type = type;
    attribute.rta_len = static_cast<unsigned short>(aligned(sizeof attribute) + value.size());
    const std::size_t start = bytes_.size();
    bytes_.resize(start + aligned(attribute.rta_len));
    std::memcpy(bytes_.data() + start, &attribute, sizeof attribute);
    std::memcpy(bytes_.data() + start + aligned(sizeof attribute), value.data(), value.size());
}

void Request::add_ipv4(u16 type, Ipv4Address address) {
    std::array<u8, 4> octets = address.octets();
    add(type, octets);
}

void Request::add_string(u16 type, std::string_view text) {
    ByteBuffer value(text.begin(), text.end());
    value.push_back(0);
    add(type, value);
}

// Call this after the last add, since the length is taken here. The view points into this request,
// which must stay alive and unchanged until the message is sent.
ByteView Request::finish(u32 sequence, u16 more_flags) {
    nlmsghdr header{};
    std::memcpy(&header, bytes_.data(), sizeof header);
    header.nlmsg_len = static_cast<u32>(bytes_.size());
    header.nlmsg_seq = sequence;
    header.nlmsg_flags = static_cast<u16>(header.nlmsg_flags | more_flags);
    std::memcpy(bytes_.data(), &header, sizeof header);
    return bytes_;
}

Result<void> execute(Request request) {
    VK_TRY(exchange(request, false));
    return {};
}

Result<ByteBuffer> query(Request request) {
    ByteBuffer answer = VK_TRY(exchange(request, true));
    // An empty buffer means that an acknowledgement or NLMSG_DONE came before any answer.
    if (answer.empty()) return Error("the kernel gave no answer", ErrorKind::invalid_data);
    return answer;
}

// family_size must match the family header this message carries, or attributes are read from the
// wrong place: 12 bytes after the 16-byte message header put the first one at 28. A message that
// ends there has no attributes.
Attributes::Attributes(ByteView message, std::size_t family_size) {
    const std::size_t start = k_header_size + aligned(family_size);
    attributes_ = message.size() > start ? message.subspan(start) : ByteView();
}

std::optional<ByteView> Attributes::find(u16 type) const {
    rtattr attribute{};
    for (std::size_t offset = 0; attributes_.size() - offset >= sizeof attribute;
         offset += aligned(attribute.rta_len)) {
        std::memcpy(&attribute, attributes_.data() + offset, sizeof attribute);
        // A length of 0 would stop the walk from advancing, and any length below the attribute
        // header would make the value size wrap around.
        if (attribute.rta_len < sizeof attribute || attribute.rta_len > attributes_.size() - offset) break;
        if (attribute.rta_type == type)
            return attributes_.subspan(offset + aligned(sizeof attribute),
                                       attribute.rta_len - aligned(sizeof attribute));
    }
    return std::nullopt;
}

std::optional<u32> Attributes::find_u32(u16 type) const {
    const std::optional<ByteView> value = find(type);
    // The size must match exactly, so an attribute of another width reads as absent.
    if (!value || value->size() != sizeof(u32)) return std::nullopt;
    u32 number = 0;
    std::memcpy(&number, value->data(), sizeof number);
    return number;
}

std::optional<Ipv4Address> Attributes::find_ipv4(u16 type) const {
    const std::optional<ByteView> value = find(type);
    if (!value || value->size() != 4) return std::nullopt;
    return Ipv4Address::from_bytes(value->data());
}

}  // namespace veskaloom::platform::netlink
