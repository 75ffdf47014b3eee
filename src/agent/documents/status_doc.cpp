/*
 * Ties the status structs to JSON through one table of field descriptions per type, and turns link
 * manager state into rows. Writing text, building a value tree and reading text back all go
 * through status_record, so a changed key or value kind changes all three together. The nested
 * tables are plugged into that one, and build_link_views supplies rows in the shape that
 * link_view_record describes. The table functions in the unnamed namespace build their table on
 * first use and then share it.
 */
#include "agent/documents/status_doc.hpp"

namespace veskaloom::documents {

namespace {

using json::Record;

// An absent measurement stays absent, so it is written as null and not as a misleading 0. The
// division is done in floating point to keep the fraction: 1500 microseconds give 1.5.
std::optional<double> milliseconds(std::optional<u32> microseconds) {
    if (!microseconds) return std::nullopt;
    return static_cast<double>(*microseconds) / 1000.0;
}

// The static is initialised once, even when several threads make the first call, and the returned
// reference stays valid until the program ends. name and addr are required although they may be
// empty: a missing key is an error, an empty text is not.
const Record<LinkView>& link_view_record() {
    static const auto record =
        Record<LinkView>("LinkView")
            .nullable("pop", &LinkView::pop, json::unsigned_integer<u16>())
            .required("name", &LinkView::name, json::string())
            .required("addr", &LinkView::addr, json::string())
            .required("role", &LinkView::role, json::string())
            .required("state", &LinkView::state, json::string())
            .nullable("rtt_ms", &LinkView::rtt_ms, json::number())
            .nullable("jitter_ms", &LinkView::jitter_ms, json::number())
            .required("loss_permille", &LinkView::loss_permille, json::unsigned_integer<u16>())
            .required("inner_mtu", &LinkView::inner_mtu, json::unsigned_integer<u16>())
            .required("draining", &LinkView::draining, json::boolean())
            .nullable("reflexive", &LinkView::reflexive, json::string())
            .nullable("up_for_s", &LinkView::up_for_s, json::unsigned_integer<u64>())
            .nullable("refusal", &LinkView::refusal, json::string());
    return record;
}

const Record<OtherPop>& other_pop_record() {
    static const auto record = Record<OtherPop>("OtherPop")
                                   .nullable("pop", &OtherPop::pop, json::unsigned_integer<u16>())
                                   .required("name", &OtherPop::name, json::string())
                                   .nullable("rtt_ms", &OtherPop::rtt_ms, json::unsigned_integer<u32>())
                                   .required("measuring", &OtherPop::measuring, json::boolean());
    return record;
}

// The member cannot carry the key's name, because signed is a C++ keyword.
const Record<PopListView>& pop_list_view_record() {
    static const auto record = Record<PopListView>("PopListView")
                                   .required("source", &PopListView::source, json::string())
                                   .required("serial", &PopListView::serial, json::unsigned_integer<u64>())
                                   .required("signed", &PopListView::is_signed, json::boolean());
    return record;
}

// The order of this chain is the order of keys in the written text. The nested tables are built
// while this static is being initialised, so none of them may call status_record in turn. A new
// member that older texts lack has to be defaulted or nullable, since a required one makes reading
// those texts fail.
const Record<Status>& status_record() {
    static const auto record =
        Record<Status>("Status")
            .required("format", &Status::format, json::unsigned_integer<u32>())
            .required("agent_version", &Status::agent_version, json::string())
            .required("pid", &Status::pid, json::unsigned_integer<u32>())
            .required("state", &Status::state, json::string())
            .nullable("account", &Status::account, json::string())
            .required("uptime_s", &Status::uptime_s, json::unsigned_integer<u64>())
            .required("link_epoch", &Status::link_epoch, json::unsigned_integer<u64>())
            .required("failovers", &Status::failovers, json::unsigned_integer<u64>())
            .nullable("last_failover", &Status::last_failover, failover_record("FailoverView"))
            .required("links", &Status::links, json::list_of(link_view_record()))
            .defaulted("others", &Status::others, json::list_of(other_pop_record()))
            .defaulted("no_pops", &Status::no_pops, json::boolean())
            .required("tunnels", &Status::tunnels, json::list_of(views::tunnel_view_record()))
            .required("players", &Status::players, json::unsigned_integer<u64>())
            .required("flows", &Status::flows, json::unsigned_integer<u64>())
            .required("inner_mtu", &Status::inner_mtu, json::unsigned_integer<u16>())
            .nullable("pop_list", &Status::pop_list, pop_list_view_record())
            .required("counters", &Status::counters, json::any_value())
            .required("warnings", &Status::warnings, json::list_of(json::string()));
    return record;
}

}  // namespace

// Builds a new record on each call because the type name varies with the caller, so there is no
// shared static as in the other tables. It sits outside the unnamed namespace so that other
// documents can use it too.
json::Record<FailoverView> failover_record(std::string_view type_name) {
    return Record<FailoverView>(type_name)
        .nullable("from_pop", &FailoverView::from_pop, json::unsigned_integer<u16>())
        .nullable("to_pop", &FailoverView::to_pop, json::unsigned_integer<u16>())
        .required("gap_ms", &FailoverView::gap_ms, json::unsigned_integer<u64>())
        .required("ago_s", &FailoverView::ago_s, json::unsigned_integer<u64>());
}

// Joins the two spans by index: each link names its PoP by a position in pops, so both must come
// from the same state of the manager.
std::vector<LinkView> build_link_views(std::span<const link::Link> links,
                                       std::span<const linkmgr::PopTarget> pops, std::optional<u64> active,
                                       u64 now) {
    std::vector<LinkView> rows;
    // One row is added per link, so this single allocation is enough for the loop.
    rows.reserve(links.size());
    for (const link::Link& link : links) {
        LinkView& row = rows.emplace_back();
        row.pop = link.pop.id;
        // The PoP id above comes from the link itself and is set even when the index is out of
        // range; only the name and address need the table.
        if (link.pop_index < pops.size()) {
            const linkmgr::PopTarget& pop = pops[link.pop_index];
            row.name = pop.name;
            row.addr = pop.endpoint.to_string();
        }
        // An empty active never equals a socket id, so without an active link every row says
        // standby.
        row.role = active == link.socket_id ? "active" : "standby";
        row.state = link::state_name(link.state);
        row.rtt_ms = milliseconds(link.srtt);
        row.jitter_ms = milliseconds(link.rttvar);
        row.loss_permille = link.loss_permille;
        row.inner_mtu = link.inner_mtu;
        row.draining = link.draining;
        if (link.reflexive) row.reflexive = link.reflexive->to_string();
        // The comparison comes first because the unsigned subtraction would wrap to a huge number
        // if the link came up after now. With now 12900 and up_since 10000, 2900 ms become 2 s.
        if (link.up_since) row.up_for_s = (now > *link.up_since ? now - *link.up_since : 0) / 1000;
        if (link.refusal) row.refusal = link.refusal->debug_text();
    }
    return rows;
}

// Makes three separate reads of the manager, so it must not change between them, or indexes and
// the active id may no longer match.
std::vector<LinkView> build_link_views(const linkmgr::LinkManager& manager, u64 now) {
    return build_link_views(manager.links(), manager.pops(), manager.active(), now);
}

void serialize_status_doc(const Status& status, std::string& out) {
    json::write_text(status_record(), status, out);
}

// Uses the same record as the text form, so both carry the same members.
json::Value status_doc_value(const Status& status) { return json::to_value(status_record(), status); }

Result<Status> read_status_doc(std::string_view text) { return json::read_text(text, status_record()); }

}  // namespace veskaloom::documents
