/*
 * Builds one players document from the tracker's state, the flow table and the runtime's inputs.
 * build_player_docs splits the flows into those a PoP has reported and those only the data path
 * knows, and RowBuilder turns each into a row. The player and mesh legs come from the report, the
 * link leg from the LinkEntry of the row's PoP, and the local leg from the tunnel's own sample.
 * The estimate reads the finished legs, so it has to run after them. All ages are taken against
 * the one `now` in the inputs, and the tracker is only read.
 */
#include "agent/quality/player_docs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/decimal.hpp"
#include "proto/siphash.hpp"

namespace veskaloom::quality {

namespace {

using documents::LegDoc;
using documents::PlayerDoc;

constexpr std::string_view k_ok = "ok";
constexpr std::string_view k_stale = "stale";
constexpr std::string_view k_none = "none";
constexpr std::string_view k_not_measured_yet = "not_measured_yet";
constexpr std::string_view k_not_measurable = "not_measurable";

// Clamped, because the unsigned difference would wrap to a huge age when `at` lies ahead of `now`:
// age(5000, 6000) is 0, so such a sample counts as new.
u64 age(u64 now, u64 at) { return now > at ? now - at : 0; }

double percent(u16 permille) { return static_cast<double>(permille) / 10.0; }

std::optional<double> shown(std::optional<u32> microseconds) {
    if (!microseconds) return std::nullopt;
    return shown_ms(*microseconds);
}

std::string_view protocol_name(u8 protocol) {
    if (protocol == proto::k_ip_protocol_tcp) return "tcp";
    if (protocol == proto::k_ip_protocol_udp) return "udp";
    return "other";
}

// The method is capped at k_method_family when a sample is filed, so from there on only the
// sub-method, which keeps the raw byte, tells methods apart. A raw 5 is held as method 4 with
// sub-method 5 and reads "stun_live", a raw 9 reads "other", and 0 has no name.
std::optional<std::string> method_name(const TrackedPlayer& player) {
    switch (player.method) {
        case k_method_tcp_join: return "tcp_join";
        case k_method_tcp_live: return "tcp_live";
        case k_method_stun_join: return "stun_join";
        case k_method_family:
            if (player.sub_method == k_sub_method_tcp_live_xdp) return "tcp_live_xdp";
            if (player.sub_method == k_sub_method_stun_live) return "stun_live";
            return "other";
        default: return std::nullopt;
    }
}

// A stale leg carries a round trip too but fails here, which keeps old values out of the estimate.
bool is_ok_with_rtt(const LegDoc& leg) { return leg.state == k_ok && leg.rtt_ms.has_value(); }

// What is shared by the rows of one document.
class RowBuilder {
public:
    // Holds references, so the tracker and the inputs must outlive the builder. The reporting flag
    // is worked out once, which lets every row of a document agree on it.
    RowBuilder(const QualityTracker& tracker, const PlayerDocInputs& inputs)
        : tracker_(tracker), inputs_(inputs), reporting_(reporting(tracker, inputs.now)) {}

    // One PoP with a report part at most 6000 ms old is enough.
    static bool reporting(const QualityTracker& tracker, u64 now) {
        return std::ranges::any_of(
            tracker.marks, [&](const auto& mark) { return age(now, mark.second.at) <= k_report_fresh_ms; });
    }

    PlayerDoc reported(const FlowKey& key, const TrackedPlayer& player) const {
        // file_sample accepts a sample only when its via PoP is the reporting PoP, so the link
        // found here belongs to the via PoP shown below.
        PlayerDoc row = common(key, player.tunnel_id, find_link(player.reporting_pop));
        row.entry_pop = player.entry_pop;
        row.entry_name = pop_name(player.entry_pop);
        row.via_pop = player.via_pop;
        row.via_name = pop_name(player.via_pop);
        row.connected_s = player.connected_s;
        row.reported_ago_s = age(inputs_.now, player.received_at) / 1000;
        row.relayed = (player.flags & k_flag_relayed) != 0;
        row.legs.player = player_leg(player);
        row.legs.mesh = mesh_leg(player);
        // Has to come after the legs are set, since the sum is read from row.legs. The flag marks
        // a sum whose player part was timed at join and may have changed since.
        estimate(row, player.method == k_method_tcp_join || player.method == k_method_stun_join);
        // Both tests are needed: a flow that moves from a live method to a join method keeps its
        // old ring, which is then not shown.
        if (player.live() && !player.history.empty()) row.history.player_rtt_ms = history(player.history);
        return row;
    }

    PlayerDoc unreported(const FlowKey& key, const datapath::FlowRecord& flow) const {
        PlayerDoc row = common(key, flow.tunnel_id, find_link(flow.pop_id));
        // A PoP id of 0 stands for none here and leaves both via fields absent.
        if (flow.pop_id != 0) {
            row.via_pop = flow.pop_id;
            row.via_name = pop_name(flow.pop_id);
        }
        row.connected_s = age(inputs_.now, flow.first_seen) / 1000;
        // While reports arrive, a flow that none of them mentions is one the PoPs cannot time.
        const bool timed = !reporting_ || key.protocol == proto::k_ip_protocol_tcp;
        // With fresh reports, a UDP flow without one reads "not_measurable" and a TCP flow
        // "not_measured_yet". Without fresh reports both read "not_measured_yet".
        row.legs.player = leg_unknown(timed ? k_not_measured_yet : k_not_measurable);
        row.legs.mesh = leg_unknown(k_not_measured_yet);
        return row;
    }

    bool reporting() const { return reporting_; }

private:
    PlayerDoc common(const FlowKey& key, u64 tunnel_id, const LinkEntry* link) const {
        PlayerDoc row;
        // The hash is keyed with id_key, so a flow keeps its row id for as long as the tracker
        // keeps that key. Padding to 16 hex digits gives ids of one width.
        row.id = fmt::format("{:016x}", proto::siphash13(tracker_.id_key, flow_key_bytes(key)));
        row.tunnel_id = tunnel_id;
        row.player = Ipv4Endpoint{key.player_ip, key.player_port}.to_string();
        row.public_address = Ipv4Endpoint{key.public_ip, key.public_port}.to_string();
        row.proto = protocol_name(key.protocol);
        row.legs.link = link_leg_doc(link);
        row.legs.local = local_leg_doc(tracker_, inputs_.now, tunnel_id);
        return row;
    }

    const LinkEntry* find_link(u16 pop_id) const {
        // Compared as an optional, so an entry without a PoP id matches nothing, not even a pop_id
        // of 0. The first match in slot order is returned as a pointer into inputs_.links.
        const auto found = std::ranges::find(inputs_.links, std::optional<u16>(pop_id), &LinkEntry::pop_id);
        return found == inputs_.links.end() ? nullptr : &*found;
    }

    std::optional<std::string> pop_name(u16 pop_id) const {
        // The PoP list's name wins; the link's name serves only for a PoP the list lacks. An empty
        // link name counts as absent, so the row has no name rather than a blank one.
        if (const auto found = inputs_.pop_names.find(pop_id); found != inputs_.pop_names.end())
            return found->second;
        const LinkEntry* link = find_link(pop_id);
        if (link != nullptr && !link->name.empty()) return link->name;
        return std::nullopt;
    }

    LegDoc player_leg(const TrackedPlayer& player) const {
        // A round trip of 0 means there is none. Only a player that is not TCP and has method 0 is
        // called not measurable; a UDP player with method stun_join and no value yet is still
        // waiting for one.
        if (player.rtt_us == 0) {
            const bool untimed = player.method == 0 && player.protocol != proto::k_ip_protocol_tcp;
            return leg_unknown(untimed ? k_not_measurable : k_not_measured_yet);
        }
        LegDoc leg;
        leg.state = (player.flags & k_flag_stale) != 0 ? k_stale : k_ok;
        leg.method = method_name(player);
        leg.rtt_ms = shown_ms(player.rtt_us);
        // The flag decides, not the value, so a 0 that was never measured does not show as 0 ms or
        // 0 percent.
        if ((player.flags & k_flag_jitter) != 0) leg.jitter_ms = shown_ms(player.jitter_us);
        if ((player.flags & k_flag_resent) != 0) leg.resent_pct = percent(player.resent_permille);
        // Adds the measurement's age when the PoP reported it to the time since the report
        // arrived: 40 s reported and 3500 ms since arrival give 43 s.
        leg.age_s = u64{player.reported_age_s} + age(inputs_.now, player.received_at) / 1000;
        return leg;
    }

    static LegDoc mesh_leg(const TrackedPlayer& player) {
        LegDoc leg;
        // Tested before the flag, so mesh values are ignored when the path has no hop between
        // PoPs. The state "none" lets estimate count the leg as 0 ms, where "unknown" would
        // prevent an estimate.
        if (player.entry_pop == player.via_pop) {
            leg.state = k_none;
        } else if ((player.flags & k_flag_mesh_measured) != 0) {
            leg.state = k_ok;
            leg.rtt_ms = shown_ms(player.mesh_rtt_us);
            leg.jitter_ms = shown_ms(player.mesh_jitter_us);
            leg.loss_pct = percent(player.mesh_loss_permille);
        } else {
            leg = leg_unknown(k_not_measured_yet);
        }
        return leg;
    }

    // Player, mesh and link legs must all be known; the local leg counts when fresh.
    static void estimate(PlayerDoc& row, bool at_join) {
        const documents::Legs& legs = row.legs;
        const bool mesh_known = is_ok_with_rtt(legs.mesh) || legs.mesh.state == k_none;
        if (!is_ok_with_rtt(legs.player) || !is_ok_with_rtt(legs.link) || !mesh_known) return;
        // The 0 can only stand in for a mesh leg in state "none", because any other leg without a
        // value has returned above.
        double sum = *legs.player.rtt_ms + *legs.link.rtt_ms + legs.mesh.rtt_ms.value_or(0);
        // A stale or unknown local leg does not prevent the estimate but is named as left out.
        // Player 20.1, link 12.3, no mesh hop and no fresh local sample give 32.4 with "local"
        // excluded.
        if (is_ok_with_rtt(legs.local))
            sum += *legs.local.rtt_ms;
        else
            row.estimate_excludes.emplace_back("local");
        // Tenths have no exact binary form, so their sum is rounded once more.
        row.estimate_ms = round_to_tenth(sum);
        row.estimate_at_join = at_join;
    }

    // The ring oldest first, then an empty entry for each step since its newest; the last 90.
    std::vector<std::optional<double>> history(const RttHistory& ring) const {
        // Must be the same division file_sample uses, because last_step() holds its result.
        const u64 step = inputs_.now / k_history_step_ms;
        // Capped at 90, since more empty entries than that would only be cut again below. The
        // comparison first keeps the subtraction from wrapping.
        const u64 missed =
            step > ring.last_step() ? std::min<u64>(step - ring.last_step(), k_history_slots) : 0;
        std::vector<std::optional<double>> points;
        points.reserve(ring.size() + missed);
        for (std::size_t i = 0; i < ring.size(); ++i) {
            const std::optional<float> value = ring.at(i);
            points.push_back(value ? std::optional<double>(round_to_tenth(*value)) : std::nullopt);
        }
        // The added entries are empty optionals, so the time without samples shows as a gap.
        points.resize(points.size() + missed);
        // A full ring with 3 missed steps makes 93 points; the 3 oldest go, and the list still
        // ends at the current step.
        if (points.size() > k_history_slots)
            points.erase(points.begin(), points.end() - static_cast<std::ptrdiff_t>(k_history_slots));
        return points;
    }

    const QualityTracker& tracker_;
    const PlayerDocInputs& inputs_;
    bool reporting_;
};

documents::LinkDoc link_doc(const LinkEntry& entry) {
    documents::LinkDoc doc;
    doc.pop = entry.pop_id;
    doc.name = entry.name;
    doc.role = entry.active ? "active" : "standby";
    doc.state = entry.state;
    doc.rtt_ms = shown(entry.rtt_us);
    doc.jitter_ms = shown(entry.jitter_us);
    doc.loss_pct = percent(entry.loss_permille);
    return doc;
}

std::vector<documents::TunnelDoc> tunnel_docs(const QualityTracker& tracker, const PlayerDocInputs& inputs) {
    std::vector<const views::TunnelView*> tunnels;
    tunnels.reserve(inputs.tunnels.size());
    // Pointers are sorted, so the caller's views are neither copied nor reordered.
    for (const views::TunnelView& view : inputs.tunnels) tunnels.push_back(&view);
    // Ascending by id; of a repeated id the first occurrence stays.
    const auto by_id = [](const views::TunnelView* a, const views::TunnelView* b) {
        return a->tunnel_id < b->tunnel_id;
    };
    const auto same_id = [](const views::TunnelView* a, const views::TunnelView* b) {
        return a->tunnel_id == b->tunnel_id;
    };
    // The sort must be stable: std::unique keeps the first of each run, and only a stable sort
    // makes that the first in the input.
    std::stable_sort(tunnels.begin(), tunnels.end(), by_id);
    tunnels.erase(std::unique(tunnels.begin(), tunnels.end(), same_id), tunnels.end());

    std::vector<documents::TunnelDoc> docs;
    docs.reserve(tunnels.size());
    for (const views::TunnelView* view : tunnels)
        docs.push_back({view->tunnel_id, view->label, view->profile,
                        local_leg_doc(tracker, inputs.now, view->tunnel_id)});
    return docs;
}

}  // namespace

// Rounds in units of a tenth: 12345 µs is 123.45 tenths, then 123, then 12.3 ms. Anything below 50
// µs shows as 0.
double shown_ms(u32 microseconds) { return std::round(static_cast<double>(microseconds) / 100.0) / 10.0; }

LegDoc leg_unknown(std::string_view reason) {
    LegDoc leg;
    leg.state = "unknown";
    leg.reason = std::string(reason);
    return leg;
}

LegDoc link_leg_doc(const LinkEntry* link) {
    // The state is tested before the round trip, so a number still held by a link that is not up
    // is not shown. The pointer is null when no slot has the row's PoP.
    if (link == nullptr || link->state != "up") return leg_unknown("link_down");
    if (!link->rtt_us) return leg_unknown(k_not_measured_yet);
    LegDoc leg;
    leg.state = k_ok;
    leg.rtt_ms = shown_ms(*link->rtt_us);
    leg.jitter_ms = shown(link->jitter_us);
    leg.loss_pct = percent(link->loss_permille);
    return leg;
}

LegDoc local_leg_doc(const QualityTracker& tracker, u64 now, u64 tunnel_id) {
    const auto found = tracker.local_samples.find(tunnel_id);
    if (found == tracker.local_samples.end()) return leg_unknown(k_not_measured_yet);
    const LocalSample& sample = found->second;
    switch (sample.state) {
        case LocalState::not_measurable: return leg_unknown(k_not_measurable);
        case LocalState::probe_failed: return leg_unknown("probe_failed");
        case LocalState::measured: break;
    }
    const u64 sample_age = age(now, sample.at);
    LegDoc leg;
    // A sample exactly 90000 ms old is still "ok". Past that the round trip stays in the leg with
    // its age, so a reader can still see it while estimate leaves it out.
    leg.state = sample_age <= k_local_fresh_ms ? k_ok : k_stale;
    leg.rtt_ms = shown_ms(sample.rtt_us);
    leg.age_s = sample_age / 1000;
    return leg;
}

std::vector<LinkEntry> build_link_docs(std::span<const link::Link> links,
                                       std::span<const linkmgr::PopTarget> pops, std::optional<u64> active) {
    std::vector<LinkEntry> entries;
    entries.reserve(links.size());
    for (const link::Link& link : links) {
        LinkEntry& entry = entries.emplace_back();
        // The check keeps a slot's index from reading beyond the table; pop_name treats the name
        // left empty as none.
        if (link.pop_index < pops.size()) entry.name = pops[link.pop_index].name;
        entry.state = link::state_name(link.state);
        entry.rtt_us = link.srtt;
        entry.jitter_us = link.rttvar;
        entry.pop_id = link.pop.id;
        entry.loss_permille = link.loss_permille;
        entry.active = active == link.socket_id;
    }
    return entries;
}

std::vector<LinkEntry> build_link_docs(const linkmgr::LinkManager& manager) {
    return build_link_docs(manager.links(), manager.pops(), manager.active());
}

documents::PlayersDoc build_player_docs(const QualityTracker& tracker, const datapath::FlowTable& flows,
                                        const PlayerDocInputs& inputs) {
    const RowBuilder rows(tracker, inputs);
    documents::PlayersDoc doc;
    doc.as_of_ms = inputs.unix_ms;
    doc.last_failover = inputs.last_failover;
    doc.reporting = rows.reporting();
    doc.players_truncated = std::ranges::any_of(tracker.marks, [&](const auto& mark) {
        return mark.second.incomplete && age(inputs.now, mark.second.at) <= k_report_fresh_ms;
    });

    // Both kinds of row are ordered by tunnel id, then flow key.
    const auto row_order = [](const auto& a, const auto& b) {
        // Keys are unique within each list, so ties cannot remain and the row limit cuts at a
        // well-defined place.
        return a.tunnel < b.tunnel || (a.tunnel == b.tunnel && FlowKeyLess()(*a.key, *b.key));
    };
    // Holds pointers into the tracker's map, and Unreported does the same for the flow table.
    // Sorting these first means ids and strings are built only for rows that fit.
    struct Reported {
        u64 tunnel;
        const FlowKey* key;
        const TrackedPlayer* player;
    };
    std::vector<Reported> reported;
    // A player can stay tracked for a while after its flow has left the table; this check hides it
    // at once.
    for (const auto& [key, player] : tracker.players)
        if (flows.contains(key)) reported.push_back({player.tunnel_id, &key, &player});
    std::sort(reported.begin(), reported.end(), row_order);

    struct Unreported {
        u64 tunnel;
        const FlowKey* key;
        const datapath::FlowRecord* flow;
    };
    std::vector<Unreported> unreported;
    // Together with the loop above, this puts each flow of the table in exactly one of the two
    // lists.
    for (const auto& [key, flow] : flows)
        if (!tracker.players.contains(key)) unreported.push_back({flow.tunnel_id, &key, &flow});
    std::sort(unreported.begin(), unreported.end(), row_order);

    const std::size_t due = reported.size() + unreported.size();
    // Also keeps a truncation already signalled by a PoP. With 700 reported and 400 other flows,
    // 1100 rows are due: all 700 are written, then the first 324 others, and the flag is set.
    doc.players_truncated = doc.players_truncated || due > documents::k_max_player_rows;
    doc.players.reserve(std::min(due, documents::k_max_player_rows));
    for (const Reported& row : reported) {
        if (doc.players.size() == documents::k_max_player_rows) break;
        doc.players.push_back(rows.reported(*row.key, *row.player));
    }
    for (const Unreported& row : unreported) {
        if (doc.players.size() == documents::k_max_player_rows) break;
        doc.players.push_back(rows.unreported(*row.key, *row.flow));
    }

    doc.links.reserve(inputs.links.size());
    for (const LinkEntry& entry : inputs.links) doc.links.push_back(link_doc(entry));
    doc.tunnels = tunnel_docs(tracker, inputs);
    return doc;
}

}  // namespace veskaloom::quality
