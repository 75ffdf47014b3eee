// The runtime's side of the sockets toward the PoPs: when a link's socket is opened, replaced
// or closed, and how the link manager's queued datagrams go out.

#include <fmt/format.h>

#include <algorithm>

#include "agent/runtime/agent_runtime.hpp"
#include "agent/state/last_links.hpp"
#include "base/log.hpp"

namespace veskaloom::runtime {

bool AgentRuntime::open_link_socket(u64 link_id) {
    const link::Link* link = link_manager_.find_link(link_id);
    if (!link) return false;
    const Ipv4Endpoint pop = link->pop.endpoint;
    Result<PopSockets::Opened> opened = sockets_.open_link_socket(link_id, pop);
    if (!opened) {
        VK_DEBUG(k_log_target, fmt::format("cannot open a socket to the PoP: {}", opened.error().to_string()),
                 {"addr", pop.to_string()});
        return false;
    }
    // One warning a run: every link socket is asked for the same buffer, and gets the same.
    if (opened->buffer_warning && !buffer_warning_given_) {
        buffer_warning_given_ = true;
        VK_WARN(k_log_target, *opened->buffer_warning);
    }
    return true;
}

std::vector<linkmgr::LinkDatagram> AgentRuntime::take_link_datagrams() {
    std::vector<linkmgr::LinkDatagram> datagrams = std::exchange(held_datagrams_, {});
    for (linkmgr::LinkDatagram& datagram : link_manager_.take_outbox())
        datagrams.push_back(std::move(datagram));
    return datagrams;
}

void AgentRuntime::ensure_link_sockets() {
    const std::vector<linkmgr::LinkDatagram> datagrams = take_link_datagrams();
    // Each run of one link's datagrams leaves together.
    for (auto run = datagrams.begin(); run != datagrams.end();) {
        const u64 link_id = run->socket_id;
        const auto run_end = std::find_if(run, datagrams.end(), [&](const linkmgr::LinkDatagram& datagram) {
            return datagram.socket_id != link_id;
        });
        outgoing_.clear();
        for (; run != run_end; ++run) outgoing_.push_back(run->bytes);
        if (sockets_.has_link_socket(link_id) || open_link_socket(link_id)) send_on_link(link_id, outgoing_);
    }
    for (const linkmgr::MeasureDatagram& datagram : link_manager_.take_measure_outbox())
        sockets_.send_measurement(datagram.to, datagram.bytes);
}

void AgentRuntime::send_on_link(u64 link_id, std::span<const ByteView> datagrams) {
    bool reopened = false;
    while (!datagrams.empty()) {
        const PopSockets::ManySent sent = sockets_.send_many_on_link(link_id, datagrams);
        datagrams = datagrams.subspan(std::min(sent.count, datagrams.size()));
        if (datagrams.empty()) return;
        // The path the socket was bound to went away (an address or route change): a new socket
        // takes the path there is now, once a call, and the datagram is tried again on it.
        if (sent.outcome == PopSockets::SendOutcome::lost_path && !reopened) {
            reopened = true;
            if (open_link_socket(link_id)) continue;
        }
        datagrams = datagrams.subspan(1);  // this one is lost; the rest still go
    }
}

void AgentRuntime::close_link_socket(u64 link_id) {
    // The link's last datagrams (its Close among them) leave on its socket before it goes; the
    // other links' datagrams keep their order and go out with the next ones.
    for (linkmgr::LinkDatagram& datagram : take_link_datagrams()) {
        if (datagram.socket_id != link_id) {
            held_datagrams_.push_back(std::move(datagram));
            continue;
        }
        if (sockets_.has_link_socket(link_id)) (void)sockets_.send_on_link(link_id, datagram.bytes);
    }
    sockets_.close_link_socket(link_id);
}

void AgentRuntime::close_all_links() {
    link_manager_.close_all_links();
    ensure_link_sockets();
}

void AgentRuntime::refresh_locations() {
    const std::vector<linkmgr::PopKey> now = link_manager_.location_ids_in_link_order();
    if (state::is_leading_part(saved_link_locations_, now)) return;
    state::save_last_links(paths_, now);
    saved_link_locations_ = now;
}

}  // namespace veskaloom::runtime
