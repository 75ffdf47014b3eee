/*
 * Turns the players document into compact JSON and reads it back. Both directions go through one
 * tree of record tables: the root table names the tables for links, tunnels and players, and the
 * player table in turn names those for legs and history. Each table is built on first use and then
 * shared. A member added to a table therefore changes the written text and what the reader demands
 * at the same time. The report counters take a separate path and become a generic value for use in
 * another document.
 */
#include "agent/documents/players_doc.hpp"

namespace veskaloom::documents {

namespace {

using json::Record;

const Record<LinkDoc>& link_doc_record() {
    // The link number is nullable, so its key is always there, with null for a link without one.
    // The two timings are skippable, and their keys disappear when there is no value.
    static const auto record = Record<LinkDoc>("LinkDoc")
                                   .nullable("pop", &LinkDoc::pop, json::unsigned_integer<u16>())
                                   .required("name", &LinkDoc::name, json::string())
                                   .required("role", &LinkDoc::role, json::string())
                                   .required("state", &LinkDoc::state, json::string())
                                   .skippable("rtt_ms", &LinkDoc::rtt_ms, json::number())
                                   .skippable("jitter_ms", &LinkDoc::jitter_ms, json::number())
                                   .required("loss_pct", &LinkDoc::loss_pct, json::number());
    return record;
}

const Record<LegDoc>& leg_doc_record() {
    // One table serves the four legs of a player's path and the local leg of a tunnel, so a change
    // here shows in both places. Only the state is required, because a leg that was not measured
    // has no numbers to give.
    static const auto record = Record<LegDoc>("LegDoc")
                                   .required("state", &LegDoc::state, json::string())
                                   .skippable("reason", &LegDoc::reason, json::string())
                                   .skippable("method", &LegDoc::method, json::string())
                                   .skippable("rtt_ms", &LegDoc::rtt_ms, json::number())
                                   .skippable("jitter_ms", &LegDoc::jitter_ms, json::number())
                                   .skippable("resent_pct", &LegDoc::resent_pct, json::number())
                                   .skippable("loss_pct", &LegDoc::loss_pct, json::number())
                                   .skippable("age_s", &LegDoc::age_s, json::unsigned_integer<u64>());
    return record;
}

const Record<Legs>& legs_record() {
    // All four legs are required. A leg that does not apply or is not known is still written, and
    // its state says so; leaving it out would make the reader reject the whole document.
    static const auto record = Record<Legs>("Legs")
                                   .required("player", &Legs::player, leg_doc_record())
                                   .required("mesh", &Legs::mesh, leg_doc_record())
                                   .required("link", &Legs::link, leg_doc_record())
                                   .required("local", &Legs::local, leg_doc_record());
    return record;
}

const Record<HistoryDoc>& history_doc_record() {
    // The entries of the list are optional, so a step without a measurement is written as null and
    // keeps its place. With a step of 10 s, [31.5, null, 30] still says that the outer two values
    // lie 20 s apart; dropping the null would move them together.
    static const auto record = Record<HistoryDoc>("HistoryDoc")
                                   .required("step_s", &HistoryDoc::step_s, json::unsigned_integer<u64>())
                                   .required("player_rtt_ms", &HistoryDoc::player_rtt_ms,
                                             json::list_of(json::optional_of(json::number())));
    return record;
}

const Record<TunnelDoc>& tunnel_doc_record() {
    // The local leg is held per tunnel as well as in each player's legs, so a tunnel without
    // players still has one to show.
    static const auto record =
        Record<TunnelDoc>("TunnelDoc")
            .required("tunnel_id", &TunnelDoc::tunnel_id, json::unsigned_integer<u64>())
            .required("label", &TunnelDoc::label, json::string())
            .required("profile", &TunnelDoc::profile, json::string())
            .required("local", &TunnelDoc::local, leg_doc_record());
    return record;
}

const Record<PlayerDoc>& player_doc_record() {
    // The key "public" differs from its member's name because public is a reserved word in C++.
    // The estimate may be missing, but the list of legs it excludes is always written, as an empty
    // list if need be, so a reader can rely on that key.
    static const auto record =
        Record<PlayerDoc>("PlayerDoc")
            .required("id", &PlayerDoc::id, json::string())
            .required("tunnel_id", &PlayerDoc::tunnel_id, json::unsigned_integer<u64>())
            .required("player", &PlayerDoc::player, json::string())
            .required("public", &PlayerDoc::public_address, json::string())
            .required("proto", &PlayerDoc::proto, json::string())
            .skippable("entry_pop", &PlayerDoc::entry_pop, json::unsigned_integer<u16>())
            .skippable("entry_name", &PlayerDoc::entry_name, json::string())
            .skippable("via_pop", &PlayerDoc::via_pop, json::unsigned_integer<u16>())
            .skippable("via_name", &PlayerDoc::via_name, json::string())
            .skippable("connected_s", &PlayerDoc::connected_s, json::unsigned_integer<u64>())
            .skippable("reported_ago_s", &PlayerDoc::reported_ago_s, json::unsigned_integer<u64>())
            .required("relayed", &PlayerDoc::relayed, json::boolean())
            .required("legs", &PlayerDoc::legs, legs_record())
            .skippable("estimate_ms", &PlayerDoc::estimate_ms, json::number())
            .required("estimate_excludes", &PlayerDoc::estimate_excludes, json::list_of(json::string()))
            .required("estimate_at_join", &PlayerDoc::estimate_at_join, json::boolean())
            .required("history", &PlayerDoc::history, history_doc_record());
    return record;
}

const Record<PlayersDoc>& players_doc_record() {
    // The failover table comes from the status document and is given this document's name for the
    // type. The format number is read like any other number and is not compared with a known value
    // here, so a caller that cares about it has to look at it.
    static const auto record =
        Record<PlayersDoc>("PlayersDoc")
            .required("format", &PlayersDoc::format, json::unsigned_integer<u32>())
            .required("as_of_ms", &PlayersDoc::as_of_ms, json::unsigned_integer<u64>())
            .required("control_plane_needed", &PlayersDoc::control_plane_needed, json::boolean())
            .required("reporting", &PlayersDoc::reporting, json::boolean())
            .required("links", &PlayersDoc::links, json::list_of(link_doc_record()))
            .skippable("last_failover", &PlayersDoc::last_failover, failover_record("FailoverDoc"))
            .required("tunnels", &PlayersDoc::tunnels, json::list_of(tunnel_doc_record()))
            .required("players", &PlayersDoc::players, json::list_of(player_doc_record()))
            .required("players_truncated", &PlayersDoc::players_truncated, json::boolean());
    return record;
}

}  // namespace

void serialize_players_doc(const PlayersDoc& document, std::string& out) {
    // A player row takes about 900 bytes and 6 more per history entry; growing the buffer
    // step by step would copy a large document several times over.
    std::size_t estimate = 1024;
    // Rounds the sizes above upwards. A player with a full history of 90 entries counts 1024 + 8 *
    // 90 = 1744 bytes, so 1024 such players and the base come to 1786880 bytes. Links and tunnels
    // share the base amount; if they need more, the string simply grows.
    for (const PlayerDoc& player : document.players)
        estimate += 1024 + 8 * player.history.player_rtt_ms.size();
    // reserve takes a total capacity, not an addition, and the text goes after whatever the buffer
    // already holds, so the present size has to be counted in.
    out.reserve(out.size() + estimate);
    json::write_text(players_doc_record(), document, out);
}

// A text that does not match the tables comes back as an error in the result. The document owns
// its strings, so the text it was read from need not outlive the call.
Result<PlayersDoc> read_players_doc(std::string_view text) {
    return json::read_text(text, players_doc_record());
}

json::Value serialize_report_counters(const ReportCounters& counters) {
    // Built by hand and not through a record table, since it is only written and never read back
    // here. A new counter has to be added to this list as well as to the struct, or it will not
    // appear.
    return json::Value{{"reports", counters.reports},
                       {"samples", counters.samples},
                       {"unknown_flow", counters.unknown_flow},
                       {"wrong_via", counters.wrong_via},
                       {"full", counters.full}};
}

}  // namespace veskaloom::documents
