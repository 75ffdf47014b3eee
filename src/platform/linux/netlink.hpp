#pragma once
// Requests to the kernel's routing netlink (rtnetlink(7)): one message out, its
// acknowledgement or its answer back. Each exchange opens a socket of its own, so callers on
// different threads never share one and a late answer can never be taken for another's.

#include <linux/netlink.h>

#include <cstring>
#include <optional>
#include <string_view>

#include "base/bytes.hpp"
#include "base/ipv4.hpp"
#include "base/result.hpp"

namespace veskaloom::platform::netlink {

// Netlink aligns every header and attribute to four bytes (the NLMSG_ALIGN and RTA_ALIGN rule).
constexpr std::size_t aligned(std::size_t size) { return (size + 3) & ~std::size_t{3}; }
inline constexpr std::size_t k_header_size = aligned(sizeof(nlmsghdr));

// One request: the netlink header, the family header of its type, then attributes.
class Request {
public:
    // NLM_F_REQUEST is always set.
    Request(u16 type, u16 flags, ByteView family_header);

    template <typename Header>
    static Request with(u16 type, u16 flags, const Header& header) {
        return Request(type, flags, ByteView(reinterpret_cast<const u8*>(&header), sizeof header));
    }

    void add(u16 type, ByteView value);
    void add_u32(u16 type, u32 value) {
        add(type, ByteView(reinterpret_cast<const u8*>(&value), sizeof value));
    }
    // Four bytes in network order.
    void add_ipv4(u16 type, Ipv4Address address);
    // The text and its terminating NUL.
    void add_string(u16 type, std::string_view text);

    // The finished message: its length, sequence number and any further flags set.
    ByteView finish(u32 sequence, u16 more_flags);

private:
    ByteBuffer bytes_;
};

// Sends the request with NLM_F_ACK and waits for the kernel's acknowledgement; a refusal is
// the system error it names.
Result<void> execute(Request request);

// Sends the request and gives the first message of the answer (its netlink header included).
// A refusal is the system error it names.
Result<ByteBuffer> query(Request request);

// The attributes of an answer that follow its family header of `family_size` bytes.
class Attributes {
public:
    Attributes(ByteView message, std::size_t family_size);

    std::optional<ByteView> find(u16 type) const;
    std::optional<u32> find_u32(u16 type) const;
    std::optional<Ipv4Address> find_ipv4(u16 type) const;

private:
    ByteView attributes_;
};

// The family header of an answer, copied out; none when the answer is too short for it.
template <typename Header>
std::optional<Header> family_header(ByteView message) {
    if (message.size() < k_header_size + sizeof(Header)) return std::nullopt;
    Header header;
    std::memcpy(&header, message.data() + k_header_size, sizeof header);
    return header;
}

}  // namespace veskaloom::platform::netlink
