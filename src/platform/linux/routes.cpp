/*
 * Adds, deletes and looks up IPv4 routes over rtnetlink. Adding and deleting build their message
 * in the same helper, so a deletion names the same table, protocol, interface and destination as
 * the addition did. The lookup sends a smaller question and reads its answer from the attributes.
 */
#include "platform/routes.hpp"

#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/linux/netlink.hpp"
#include "platform/os_error.hpp"

namespace veskaloom::platform {

namespace {

netlink::Request host_route_request(u16 type, u16 flags, u8 scope, u32 interface_index,
                                    Ipv4Address destination) {
    rtmsg route{};
    route.rtm_family = AF_INET;
    // A prefix of 32 bits covers exactly one address.
    route.rtm_dst_len = 32;
    route.rtm_table = RT_TABLE_MAIN;
    route.rtm_protocol = k_route_protocol;
    route.rtm_scope = scope;
    route.rtm_type = RTN_UNICAST;
    netlink::Request request = netlink::Request::with(type, flags, route);
    request.add_ipv4(RTA_DST, destination);
    request.add_u32(RTA_OIF, interface_index);
    return request;
}

}  // namespace

Result<void> add_host_route(u32 interface_index, Ipv4Address destination) {
    // NLM_F_EXCL makes the kernel refuse with EEXIST when the route is already there, rather than
    // replace it.
    return netlink::execute(host_route_request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, RT_SCOPE_LINK,
                                               interface_index, destination));
}

Result<void> delete_host_route(u32 interface_index, Ipv4Address destination) {
    // The kernel deletes only a route of our protocol through this interface; scope "nowhere"
    // matches any scope.
    Result<void> deleted =
        netlink::execute(host_route_request(RTM_DELROUTE, 0, RT_SCOPE_NOWHERE, interface_index, destination));
    // ESRCH means no such route exists, which is the wanted end state, so deleting twice succeeds.
    if (deleted.is_error() && deleted.error().os_error() == ESRCH) return {};
    return deleted;
}

Result<std::optional<BestRoute>> best_route(Ipv4Address destination) {
    rtmsg question{};
    question.rtm_family = AF_INET;
    question.rtm_dst_len = 32;
    netlink::Request request = netlink::Request::with(RTM_GETROUTE, 0, question);
    request.add_ipv4(RTA_DST, destination);
    Result<ByteBuffer> answer = netlink::query(std::move(request));
    if (answer.is_error()) {
        const int error = answer.error().os_error();
        // Having no route is a valid answer, given as an empty optional; other refusals stay
        // errors.
        if (error == ENETUNREACH || error == EHOSTUNREACH) return std::optional<BestRoute>();
        return answer.release_error();
    }
    const netlink::Attributes attributes(*answer, sizeof(rtmsg));
    const std::optional<u32> interface_index = attributes.find_u32(RTA_OIF);
    if (!interface_index) return Error("the kernel's route names no interface", ErrorKind::invalid_data);
    // The preferred source address may be absent, and the result then holds none.
    return std::optional<BestRoute>(BestRoute{*interface_index, attributes.find_ipv4(RTA_PREFSRC)});
}

}  // namespace veskaloom::platform
