// What arrives on the link's socket: envelope, session, MAC and replay checks, then the player
// packet goes back to the caller and control messages are handled here.

#include <fmt/format.h>

#include <algorithm>

#include "agent/link/link.hpp"
#include "agent/link/link_internal.hpp"
#include "base/overloaded.hpp"

namespace veskaloom::link {

using namespace detail;

namespace {

// Authenticated control messages are accepted on this lane only.
constexpr u8 k_control_lane = 1;

// Counts and reports a drop in one step, so that the counter and the outcome given to the caller
// agree.
LinkReceiveOutcome drop(Link& link, PacketDropReason reason) {
    link.drops.add(reason);
    return LinkReceiveOutcome::dropped(reason);
}

// A PoP that speaks other envelope versions says so while the agent has no session with it;
// the state is left as it is and the handshake runs on.
void unsupported_version_error(Link& link, VersionSet pop_versions) {
    if (link.state == LinkState::handshaking && !link.current) {
        link.events.push_back({LinkEvent::UnsupportedVersion{pop_versions}});
    }
}

// Takes everything an echo tells: loss, round trip, the MTU announcement, draining, the public
// address and the session info id. An echo whose send time is no longer listed, such as a repeated
// one, leaves the loss figures alone but still feeds the rest.
void handle_echo(Link& link, u64 now, const proto::KeepaliveEcho& echo) {
    ++link.counters.echoes_received;

    // Echoes carry microseconds and the list holds milliseconds: a keepalive sent at 5000 ms comes
    // back as 5000000 and is found as 5000.
    const auto sent = std::find(link.sent_times.begin(), link.sent_times.end(), echo.send_time_us / 1000);
    if (sent != link.sent_times.end()) {
        link.sent_times.erase(sent);
        ++link.window_received;
        ++link.keepalives_answered;
        finish_loss_window(link);
    }

    // An echo of a time still ahead of us gives no sample. The arithmetic is in 64 bits; every
    // result is an average of values that fit 32 bits, so it fits again.
    const u64 now_us = to_micros(now);
    if (now_us >= echo.send_time_us) {
        const u64 rtt = std::min<u64>(now_us - echo.send_time_us, std::numeric_limits<u32>::max());
        // The deviation is taken against the old average. With srtt 40000, rttvar 10000 and a
        // sample of 60000, the deviation is 20000, rttvar becomes (30000 + 20000) / 4 = 12500 and
        // srtt (60000 + 280000) / 8 = 42500.
        if (link.srtt && link.rttvar) {
            const u64 srtt = *link.srtt;
            const u64 deviation = rtt > srtt ? rtt - srtt : srtt - rtt;
            link.rttvar = static_cast<u32>((3 * u64{*link.rttvar} + deviation) / 4);
            link.srtt = static_cast<u32>((rtt + 7 * srtt) / 8);
        } else {
            // The first sample has no average to deviate from, so half of it stands in: 40000
            // gives srtt 40000 and rttvar 20000.
            link.rttvar = static_cast<u32>(rtt / 2);
            link.srtt = static_cast<u32>(link.srtt ? (rtt + 7 * u64{*link.srtt}) / 8 : rtt);
        }
    }

    // An echo of a keepalive sent before the announcement began proves nothing about the MTU, so
    // only one at or after that time ends it.
    if (link.announce && echo.send_time_us >= *link.announce) link.announce.reset();

    if (echo.draining != link.draining) {
        link.draining = echo.draining;
        link.events.push_back({LinkEvent::Draining{echo.draining}});
    }

    const ReflexiveAddress& seen = echo.reflexive;
    // The first address seen is stored without a log line; only a later change is logged.
    if (!link.reflexive || *link.reflexive != seen) {
        if (link.reflexive) {
            log_link(log::Level::info, link, fmt::format("public address changed to {}", seen));
        }
        link.reflexive = seen;
    }

    // Storing an id other than the one held makes info_wanted true, and the timer of an up link
    // then asks for the pages.
    if (!link.have_info_id || *link.have_info_id != echo.session_info_id)
        link.pop_info_id = echo.session_info_id;
}

// Adds one page to the collection, then either raises the finished info or asks for the next
// missing page.
void handle_page(Link& link, u64 now, const proto::SessionInfoPage& page) {
    // Taken before the page is collected, because collecting may switch to another info. The
    // cursor counts pages of one info only and starts again at 0 when the id or page count
    // changes.
    const auto before_id = link.info_pages.id();
    const u16 before_count = link.info_pages.page_count();
    auto complete = proto::collect_session_info_pages(link.info_pages, page);
    if (link.info_pages.id() != before_id || link.info_pages.page_count() != before_count)
        link.next_page_cursor = 0;

    if (complete) {
        // Copied out because the info is moved into the event below.
        const u64 id = complete->id;
        // An info older than the one held is discarded without an event; one with the same id is
        // raised again.
        if (!link.have_info_id || id >= *link.have_info_id) {
            link.have_info_id = id;
            // A newer announced id is kept. If info 5 completes while 7 is announced, 5 is held
            // and info_wanted stays true; if 7 completes while 5 was announced, both become 7 and
            // the fetch is over.
            link.pop_info_id = std::max(link.pop_info_id.value_or(id), id);
            link.events.push_back({LinkEvent::SessionInfo{std::move(*complete)}});
        }
        return;
    }

    // Each page of the info being assembled asks for the next missing one.
    if (link.info_pages.id() != page.id || link.info_pages.page_count() != page.page_count) return;
    // The cursor keeps a burst of pages from asking for the same page again. With pages 1, 2 and 4
    // missing and the cursor at 2, page 2 is asked for and the cursor moves to 3, so the next
    // arrival asks for 4.
    const std::vector<u16> missing = proto::missing_session_info_pages(link.info_pages);
    const auto next =
        std::find_if(missing.begin(), missing.end(), [&](u16 i) { return i >= link.next_page_cursor; });
    // Pages missing below the cursor were passed over already; they are left to the timer's retry.
    if (next == missing.end()) return;
    // Held at the top value, since adding one would wrap to 0 and start the round of requests
    // again.
    link.next_page_cursor = *next == 65535 ? 65535 : static_cast<u16>(*next + 1);
    link_send_control(link, proto::PageRequest{*next});
    // Moves the timer's own request to a second after this one, so the two do not overlap while
    // pages keep arriving.
    link.info_retry_at = saturating_add(now, k_page_request_retry_ms);
}

void handle_probe_ack(Link& link, const proto::MtuProbeAck& ack) {
    if (link.probe_state == ProbeState::not_probing) return;
    // The unsigned subtraction checks both ends at once. With a first id of 100, ids 100 to 106
    // pass, while 99 wraps to a huge number and is ignored, as an ack from an earlier round would
    // be.
    if (ack.probe_id - link.first_probe_id >= k_mtu_probe_sizes.size()) return;
    // The ack names the datagram size, so the envelope header is taken off. A size no larger than
    // the header gives 0, which the end of the round raises to the minimum MTU.
    const u16 inner = std::min<u16>(ack.size > proto::k_envelope_header_len
                                        ? static_cast<u16>(ack.size - proto::k_envelope_header_len)
                                        : 0,
                                    k_max_inner_mtu);
    // The first answer of a round replaces largest_answered, which may still hold the previous
    // round's result; later answers can only raise it. probe_state must therefore change after
    // this line.
    link.largest_answered =
        link.probe_state == ProbeState::answered ? std::max(link.largest_answered, inner) : inner;
    link.probe_state = ProbeState::answered;
}

void handle_close(Link& link, u64 now, RandomSource& random, CloseReason reason) {
    log_link(log::Level::info, link, fmt::format("PoP closed the session: {}", proto::debug_text(reason)));
    // A suspension is reported as Refused, with no Down event, and waits out the long backoff.
    if (reason == CloseReason::suspended) {
        const Refusal suspended = Refusal::from_status(2);
        link.refusal = suspended;
        link.events.push_back({LinkEvent::Refused{suspended}});
        link.state = LinkState::refused;
        fail_link(link, now, random, k_long_backoff);
        return;
    }
    if (reason == CloseReason::draining) {
        link.draining = true;
        link.events.push_back({LinkEvent::Draining{true}});
    }
    // fail_link does not touch the state, so it is set here.
    link.state = LinkState::backoff;
    fail_link(link, now, random, k_short_backoff);
    link.events.push_back({LinkEvent::Down{LinkDownReason::closed_by_pop(reason)}});
}

// The samples are copied into the event, which stays queued after this call until the owner drains
// it.
void handle_report_part(Link& link, const proto::PlayerReportPart& part) {
    LinkEvent::ReportPart event;
    event.samples.assign(part.samples.begin(), part.samples.end());
    event.report_sequence = part.report_sequence;
    event.index = part.part_index;
    event.count = part.part_count;
    event.forwarded = part.forwarded;
    link.events.push_back({std::move(event)});
}

// Runs only for messages that passed the MAC and replay checks. A message of an unexpected type is
// counted as a drop, yet link_receive still reports the datagram as handled.
void handle_control(Link& link, u64 now, RandomSource& random, const proto::Message& message) {
    std::visit(Overloaded{
                   [&](const proto::KeepaliveEcho& echo) { handle_echo(link, now, echo); },
                   [&](const proto::SessionInfoPage& page) { handle_page(link, now, page); },
                   [&](const proto::MtuProbeAck& ack) { handle_probe_ack(link, ack); },
                   [&](const proto::Close& close) { handle_close(link, now, random, close.reason); },
                   [&](const proto::PlayerReportPart& part) { handle_report_part(link, part); },
                   // Keepalives, page requests, probes, TLV lists and mesh messages are the
                   // agent's to send, not to receive.
                   [&](const auto&) { link.drops.add(PacketDropReason::unexpected); },
               },
               message);
}

// Handles datagrams with session id 0, which have no session key or replay window behind them.
// None of the branches here calls heard_from_pop.
LinkReceiveOutcome receive_unauthenticated(Link& link, u64 now, LinkContext& context, ByteView datagram) {
    auto packet = proto::decode_control_packet(datagram);
    if (!packet) return drop(link, PacketDropReason::malformed);

    return std::visit(Overloaded{
                          [&](const proto::HandshakeReplyMsg&) {
                              // The raw datagram is passed on, not the decoded message. A reply
                              // with no handshake in flight is ignored and not counted as a drop.
                              if (link.handshake) handle_handshake_reply(link, now, context, datagram);
                              return LinkReceiveOutcome::handled();
                          },
                          [&](const proto::Pong& pong) {
                              // Only a pong that returns the token of the outstanding ping is
                              // believed, and 0 is not taken as a PoP id. Other pongs are ignored
                              // without being counted.
                              if (link.state == LinkState::discovering && link.ping &&
                                  pong.token == link.ping->token && pong.pop_id != 0) {
                                  link.pop.id = pong.pop_id;
                                  link.events.push_back({LinkEvent::PopIdentified{pong.pop_id}});
                                  link.ping.reset();
                                  // Set before the handshake starts, because an initiation that
                                  // cannot be built puts the link into backoff, and a later
                                  // assignment would overwrite that state.
                                  link.state = LinkState::handshaking;
                                  link_start_handshake(link, now, context, false, 0);
                              }
                              return LinkReceiveOutcome::handled();
                          },
                          [&](const proto::ErrorMsg& error) {
                              const auto* unsupported =
                                  std::get_if<proto::ErrorMsg::UnsupportedVersion>(&error.value);
                              if (!unsupported) return drop(link, PacketDropReason::unexpected);
                              unsupported_version_error(link, unsupported->pop_versions);
                              return LinkReceiveOutcome::handled();
                          },
                          [&](const auto&) { return drop(link, PacketDropReason::unexpected); },
                      },
                      packet->message);
}

}  // namespace

// The order of the checks matters: the envelope is decoded, the session id selects the key, the
// MAC is verified, and only then do the replay window, the silence timer and the link's data
// change.
LinkReceiveOutcome link_receive(Link& link, u64 now, LinkContext& context, ByteView datagram) {
    auto envelope = proto::decode_envelope(datagram);
    if (!envelope) {
        if (envelope.error().kind == proto::EnvelopeError::Kind::bad_version) {
            return drop(link, PacketDropReason::bad_version);
        }
        // What does not decode as an envelope may still be an error envelope; only an
        // unsupported-version error is accepted in that form.
        auto error = proto::decode_error_envelope(datagram);
        if (!error) return drop(link, PacketDropReason::malformed);
        const auto* unsupported = std::get_if<proto::ErrorMsg::UnsupportedVersion>(&error->value);
        if (!unsupported) return drop(link, PacketDropReason::malformed);
        unsupported_version_error(link, unsupported->pop_versions);
        return LinkReceiveOutcome::handled();
    }

    const proto::EnvelopeHeader& header = envelope->header;
    if (header.session_id == 0) return receive_unauthenticated(link, now, context, datagram);

    SessionSlot* slot = nullptr;
    // After a rekey the previous session is still matched, so datagrams sealed before the switch
    // are not lost. Its expiry is not tested here; the timer removes the slot.
    if (link.current && link.current->session_id == header.session_id) {
        slot = &*link.current;
    } else if (link.previous && link.previous->session_id == header.session_id) {
        slot = &*link.previous;
    } else {
        return drop(link, PacketDropReason::unknown_session);
    }

    // The replay window is touched only after the MAC has proven the sender.
    auto mac =
        proto::verify_envelope_mac(proto::MacKeyView(slot->mac_key.data(), proto::k_mac_key_len), datagram);
    // A MAC that could not be checked counts the same as one that does not match.
    if (!mac || *mac != proto::MacCheck::match) return drop(link, PacketDropReason::bad_mac);

    if (header.kind == proto::EnvelopeKind::to_agent) {
        // A lane above one is refused by this check as well, and so is counted as a replay.
        if (replay_window_check(slot->replay, header.sequence) != ReplayCheck::accepted) {
            return drop(link, PacketDropReason::replay);
        }
        heard_from_pop(link, now);
        ++link.counters.data_packets_received;
        link.counters.data_bytes_received += envelope->payload.size();
        return LinkReceiveOutcome::packet(envelope->payload);
    }
    // Tested before the replay window, so that a datagram of the wrong kind or lane uses up no
    // sequence and does not postpone the silence limit.
    if (header.kind != proto::EnvelopeKind::control ||
        proto::sequence_lane(header.sequence) != k_control_lane) {
        return drop(link, PacketDropReason::unexpected);
    }
    if (replay_window_check(slot->replay, header.sequence) != ReplayCheck::accepted) {
        return drop(link, PacketDropReason::replay);
    }
    // Comes before the body is decoded: an unreadable message from the PoP still shows that it is
    // alive.
    heard_from_pop(link, now);
    // The sequence stays used even when the body turns out unreadable.
    auto message = proto::decode_message(envelope->payload);
    if (!message) return drop(link, PacketDropReason::malformed);
    // A close resets both session slots, so `slot` must not be used after this call.
    handle_control(link, now, context.random, *message);
    return LinkReceiveOutcome::handled();
}

}  // namespace veskaloom::link
