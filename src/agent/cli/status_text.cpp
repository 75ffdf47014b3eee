/*
 * Renders a status document as lines of text, always in the same order from the version line down
 * to the warnings. print_status_text owns the string, and the helpers append their lines to it
 * through an output iterator. Optional values either get a placeholder or drop their part of the
 * text.
 */
#include "agent/cli/status_text.hpp"

#include <fmt/format.h>

#include <iterator>

namespace veskaloom::cli {

namespace {

using Out = std::back_insert_iterator<std::string>;

std::string pop_text(const std::optional<u16>& pop) { return pop ? std::to_string(*pop) : "?"; }

void put_link(Out out, const documents::LinkView& link) {
    // Made into text first, so that a missing time, shown as "-", is padded to the same column
    // width as a number.
    const std::string rtt = link.rtt_ms ? fmt::format("{:.1f} ms", *link.rtt_ms) : "-";
    // Dividing the per mille value by 10.0 gives a percentage with its tenth: 25 is shown as
    // "2.5%".
    fmt::format_to(out, "  {:<8} pop {:<5} {:<12} {:<11} rtt {:<9} loss {:.1f}% mtu {}{}\n", link.role,
                   pop_text(link.pop), link.name, link.state, rtt, link.loss_permille / 10.0, link.inner_mtu,
                   link.draining ? " (draining)" : "");
}

void put_tunnel(Out out, const views::TunnelView& tunnel) {
    fmt::format_to(out, "  {:<6} {} {} -> {}", tunnel.tunnel_id, tunnel.proto,
                   tunnel.public_address.value_or("?"), tunnel.local.value_or("not served"));
    // The line is still open here, so the note lands on it; the line feed follows separately, with
    // or without a note.
    if (tunnel.note) fmt::format_to(out, " ({})", *tunnel.note);
    fmt::format_to(out, "\n");
}

}  // namespace

std::string print_status_text(const documents::Status& status) {
    std::string text;
    // Copies of this iterator all append to `text`, so it can be passed by value and the iterators
    // that format_to returns can be ignored.
    const Out out(text);
    fmt::format_to(out, "veskaloom {}: {}\n", status.agent_version, status.state);
    if (status.account) fmt::format_to(out, "Account: {}\n", *status.account);
    fmt::format_to(out, "Links:\n");
    for (const documents::LinkView& link : status.links) put_link(out, link);
    if (const auto& failover = status.last_failover)
        fmt::format_to(out, "Last failover: pop {} -> {}, {} ms without the active link, {} s ago\n",
                       pop_text(failover->from_pop), pop_text(failover->to_pop), failover->gap_ms,
                       failover->ago_s);
    fmt::format_to(out, "Tunnels:\n");
    if (status.tunnels.empty())
        fmt::format_to(out, "  (none yet; they appear when a PoP sends this agent's tunnel list)\n");
    for (const views::TunnelView& tunnel : status.tunnels) put_tunnel(out, tunnel);
    fmt::format_to(out, "Players: {}  flows: {}\n", status.players, status.flows);
    for (const std::string& warning : status.warnings) fmt::format_to(out, "Warning: {}\n", warning);
    return text;
}

}  // namespace veskaloom::cli
