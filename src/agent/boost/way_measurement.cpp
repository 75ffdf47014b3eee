/*
 * Finds, for one game address, the PoP through which traffic enters with the least delay.
 * measure_ways takes a snapshot of the table, asks the PoPs with the lowest scores for the
 * endpoint's links and, with a mesh, the home PoP for its round trips too. WayChoice then adds
 * these to the scores, compares the candidates with the usual PoP and builds the way. The requests
 * block, so measure_ways_job runs the work on a pool. The last functions tell flows to the PoPs'
 * own services from others, using the same table.
 */
#include "agent/boost/way_measurement.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <compare>

#include "agent/linkmgr/pop_target.hpp"
#include "base/decimal.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "json/input.hpp"
#include "proto/records.hpp"

namespace veskaloom::boost {

namespace {

// A better entry must save at least this much, or the usual one stays.
constexpr double k_least_saving_ms = 5;
// The lookup service of a PoP whose host name text names no port.
constexpr u16 k_https_port = 443;
// How many candidates are asked before giving up.
constexpr std::size_t k_candidates_asked = 2;

using poplist::PopEntry;
using poplist::PopState;

std::optional<double> non_negative_number(const json::Value& value) {
    if (!value.is_number()) return std::nullopt;
    const double number = value.get<double>();
    if (!std::isfinite(number) || number < 0) return std::nullopt;
    return number;
}

// A link without a usable id or role is dropped, an id of 65536 for one; a missing or bad round
// trip leaves the link in with its time unknown, which changes how cost_of compares.
std::optional<WayLink> read_link(const json::Value& value) {
    if (!value.is_object()) return std::nullopt;
    const auto id = value.find("pop_id");
    const auto role = value.find("role");
    if (id == value.end() || !id->is_number_unsigned() || id->get<u64>() > 0xffff) return std::nullopt;
    if (role == value.end() || !role->is_string()) return std::nullopt;
    WayLink link{static_cast<u16>(id->get<u64>()), role->get_ref<const std::string&>() == "active",
                 std::nullopt};
    if (const auto rtt = value.find("agent_rtt_ms"); rtt != value.end())
        link.agent_rtt_ms = non_negative_number(*rtt);
    return link;
}

bool has_pair_numbered(const PopEntry& pop, u32 number) {
    return std::any_of(pop.routed.begin(), pop.routed.end(),
                       [&](const poplist::RoutedAddress& pair) { return pair.value == number; });
}

std::optional<Ipv4Address> address_numbered(const PopEntry& pop, u32 number) {
    for (const poplist::RoutedAddress& pair : pop.routed)
        if (pair.value == number) return pair.address;
    return std::nullopt;
}

const PopEntry* pop_with_id(const std::vector<PopEntry>& entries, u16 id, bool skip_retired) {
    for (const PopEntry& pop : entries)
        if (pop.id == id && !(skip_retired && pop.state == PopState::retired)) return &pop;
    return nullptr;
}

// The work of one measure_ways: the table it took, the endpoint and the answer it got.
class WayChoice {
public:
    struct Candidate {
        const PopEntry* pop;
        std::optional<double> score;
    };

    // Keeps references and pointers into the table and the answer, so both must outlive this
    // object. The answer needs at least one link and the table a list, which measure_ways checks
    // beforehand.
    WayChoice(const PopTable& table, const PopEntry& usual, u32 number, const WayInfo& answer)
        : table_(table), usual_(usual), number_(number), answer_(answer) {
        const auto active = std::find_if(answer.links.begin(), answer.links.end(),
                                         [](const WayLink& link) { return link.active; });
        home_link_ = active != answer.links.end() ? &*active : &answer.links.front();
        rtt_missing_ = std::any_of(answer.links.begin(), answer.links.end(),
                                   [](const WayLink& link) { return !link.agent_rtt_ms; });
        for (const PopEntry& pop : *table.entries()) {
            if (pop.state == PopState::retired) continue;
            // The usual PoP takes part without being active or matching the number, unless it is
            // retired. It is recognised by its address in memory, so it must refer into this
            // table's list.
            if (&pop == &usual || (pop.state == PopState::active && has_pair_numbered(pop, number)))
                entries_.push_back({&pop, score_of(pop.id)});
        }
    }

    u16 home_pop() const { return home_link_->pop_id; }

    // The round trips between PoPs known for the way to the home PoP: the answering PoP's,
    // then with a mesh those of the home PoP itself, which win.
    void set_between(u16 answering, const std::map<u16, double>& from_home) {
        // If PoP 4 answered with 20 ms to home PoP 7, and PoP 7 reports 22 ms to PoP 4, the loop
        // below leaves 22 for PoP 4.
        if (const auto rtt = answer_.pop_rtt_ms.find(home_pop()); rtt != answer_.pop_rtt_ms.end())
            between_[answering] = rtt->second;
        for (const auto& [id, ms] : from_home) between_[id] = ms;
    }

    // Takes the cheapest candidate, then weighs it against the usual PoP. At costs of 41 and 48
    // the saving is 7, so the better entry is used with 7 ms saved; at 45 and 48 the 3 ms are too
    // little, the usual one stays and the saving shows as 0.
    LookupAnswer choose(Ipv4Address destination) const {
        std::optional<double> best_cost;
        const PopEntry* best = nullptr;
        for (const Candidate& candidate : entries_) {
            const std::optional<double> cost = cost_of(candidate);
            if (!cost) continue;
            // Equal costs go to the lower id, so the order of the list has no influence.
            if (!best || *cost < *best_cost || (*cost == *best_cost && candidate.pop->id < best->id)) {
                best = candidate.pop;
                best_cost = cost;
            }
        }

        const PopEntry* entry = &usual_;
        std::optional<double> saved_ms;
        if (best != nullptr) {
            const Candidate* usual = usual_candidate();
            // A retired usual PoP is no candidate: the best one replaces it, and the saving stays
            // unknown.
            if (usual == nullptr) {
                entry = best;
            } else if (const std::optional<double> usual_cost = cost_of(*usual)) {
                const double saving = *usual_cost - *best_cost;
                entry = saving < k_least_saving_ms ? &usual_ : best;
                saved_ms = saving < k_least_saving_ms ? 0 : saving;
            } else {
                // The usual PoP's cost is unknown. With a mesh and a score, just the time between
                // the PoPs is missing, which is no ground to leave it; otherwise the best
                // candidate, which has a cost, is taken.
                entry = answer_.mesh && usual->score ? &usual_ : best;
            }
        }

        // Through the usual PoP the game address itself is the entry; another PoP offers the same
        // endpoint at its own address with the same number.
        const std::optional<Ipv4Address> entry_address =
            entry == &usual_ ? std::optional(destination) : address_numbered(*entry, number_);
        if (!entry_address) return {};
        FoundWay way;
        way.saved_ms = saved_ms;
        way.entry_pop = entry->id;
        way.usual_pop = usual_.id;
        way.entry_address = *entry_address;
        if (const WayLink* home = answer_.mesh ? home_link_ : link_of(*entry)) {
            way.home_pop = home->pop_id;
            way.host_ms = home->agent_rtt_ms;
            // Zero without a mesh, or when traffic enters at the home PoP itself. If the time
            // between two PoPs is not known, the field stays empty.
            if (!answer_.mesh || entry->id == home->pop_id)
                way.between_ms = 0;
            else if (const auto between = between_.find(entry->id); between != between_.end())
                way.between_ms = between->second;
        }
        return way;
    }

private:
    std::optional<double> score_of(u16 id) const {
        const auto score = table_.scores.find(id);
        return score != table_.scores.end() ? std::optional(score->second) : std::nullopt;
    }

    const Candidate* usual_candidate() const {
        for (const Candidate& candidate : entries_)
            if (candidate.pop == &usual_) return &candidate;
        return nullptr;
    }

    // Without a mesh the game host is reached through one of its agent's links: the one at this
    // PoP, else one at a PoP of the same place.
    const WayLink* link_of(const PopEntry& pop) const {
        for (const WayLink& link : answer_.links)
            if (link.pop_id == pop.id) return &link;
        // Without this, PoPs that name no place would count as being at the same one.
        if (pop.site.empty()) return nullptr;
        for (const WayLink& link : answer_.links)
            for (const Candidate& candidate : entries_)
                if (candidate.pop->id == link.pop_id && candidate.pop->site == pop.site) return &link;
        return nullptr;
    }

    // The delay to compare, lower being better; no value takes the candidate out of the contest.
    // With a mesh, a score of 12 and 20 ms to the home PoP make 32, against 35 for entering at a
    // home PoP scored 35. The time from there to the host is left out, being the same for all
    // entries.
    std::optional<double> cost_of(const Candidate& candidate) const {
        if (!candidate.score) return std::nullopt;
        const double score = *candidate.score;
        if (answer_.mesh) {
            if (candidate.pop->id == home_pop()) return score;
            const auto between = between_.find(candidate.pop->id);
            if (between == between_.end()) return std::nullopt;
            return score + between->second;
        }
        const WayLink* link = link_of(*candidate.pop);
        if (link == nullptr) return std::nullopt;
        // One link without its round trip makes the links incomparable: the scores decide.
        if (rtt_missing_) return score;
        return score + *link->agent_rtt_ms;
    }

    const PopTable& table_;
    const PopEntry& usual_;
    u32 number_;
    const WayInfo& answer_;
    const WayLink* home_link_ = nullptr;
    bool rtt_missing_ = false;
    std::vector<Candidate> entries_;
    std::map<u16, double> between_;
};

}  // namespace

// No value means an answer that cannot be read, so measure_ways may ask the next PoP; a readable
// state other than online is a final answer and needs no other fields.
std::optional<WayInfo> parse_way_info(ByteView body) {
    Result<json::Value> parsed = json::parse_value(as_text(body));
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const json::Value& answer = *parsed;
    const auto state = answer.find("state");
    if (state == answer.end() || !state->is_string()) return std::nullopt;
    WayInfo info;
    const std::string& state_text = state->get_ref<const std::string&>();
    if (state_text == "shared") info.state = WayInfo::State::shared;
    if (state_text != "online") return info;

    const auto mesh = answer.find("mesh");
    const auto links = answer.find("links");
    const auto round_trips = answer.find("pop_rtt_ms");
    if (mesh == answer.end() || !mesh->is_boolean() || links == answer.end() || !links->is_array() ||
        round_trips == answer.end() || !round_trips->is_object())
        return std::nullopt;
    info.state = WayInfo::State::online;
    info.mesh = mesh->get<bool>();
    for (const json::Value& element : *links)
        if (std::optional<WayLink> link = read_link(element)) info.links.push_back(*link);
    for (const auto& [name, value] : round_trips->items()) {
        const Result<u64> id = parse_decimal(name, 0xffff);
        const std::optional<double> ms = non_negative_number(value);
        if (id && ms) info.pop_rtt_ms[static_cast<u16>(*id)] = *ms;
    }
    return info;
}

// Number 812, UDP and port 27015 give /v1/endpoint/812/udp/27015; any protocol but UDP is written
// as tcp.
std::string endpoint_lookup_path(u32 number, u8 protocol, u16 port) {
    return fmt::format("/v1/endpoint/{}/{}/{}", number, protocol == proto::k_ip_protocol_udp ? "udp" : "tcp",
                       port);
}

// Blocks until the request ends. A set probe_port selects plain HTTP to the PoP's first address,
// otherwise HTTPS goes to its spare. No address, no answer, a status other than 200 and an
// unreadable body look alike to the caller.
std::optional<WayInfo> fetch_way_info(const WayProber& prober, const PopEntry& pop, std::string_view path) {
    std::string url;
    if (prober.probe_port) {
        if (pop.ipv4.empty()) return std::nullopt;
        url = fmt::format("http://{}:{}{}", pop.ipv4.front().to_string(), *prober.probe_port, path);
    } else {
        if (pop.spare.empty()) return std::nullopt;
        url = fmt::format("https://{}{}", pop.spare, path);
    }
    const api::ApiResult result = api::api_get(prober.http, url, std::nullopt);
    if (!result) {
        VK_DEBUG(log::k_boost_target, "no way lookup answer", {"pop", pop.id},
                 {"error", result.error().text});
        return std::nullopt;
    }
    if (result->status != 200) {
        VK_DEBUG(log::k_boost_target, "way lookup refused", {"pop", pop.id}, {"status", result->status});
        return std::nullopt;
    }
    return parse_way_info(result->body);
}

// strong_order ranks even NaN, where a plain < would break the ordering rules that sorting relies
// on.
bool compare_by_lookup_rank(double a, double b) { return std::strong_order(a, b) < 0; }

LookupAnswer measure_ways(const WayProber& prober, Ipv4Address destination, std::string_view path) {
    // One snapshot serves the whole lookup, so scores and list stay in step, and it keeps alive
    // the entries that the pointers below refer to.
    const std::shared_ptr<const PopTable> table = snapshot_ways(prober);
    const poplist::PopList* list = table->list ? &table->list->list : nullptr;
    const std::optional<PopByAddress> usual = find_pop_by_address(list, destination);
    if (!usual) return {};
    const std::vector<PopEntry>& entries = list->entries;

    std::vector<WayChoice::Candidate> ranked;
    for (const PopEntry& pop : entries) {
        if (pop.state == PopState::retired) continue;
        if (const auto score = table->scores.find(pop.id); score != table->scores.end())
            ranked.push_back({&pop, score->second});
    }
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return compare_by_lookup_rank(*a.score, *b.score); });
    const PopEntry* answering = nullptr;
    std::optional<WayInfo> answer;
    for (std::size_t i = 0; i < std::min(ranked.size(), k_candidates_asked) && !answer; ++i) {
        answering = ranked[i].pop;
        answer = fetch_way_info(prober, *answering, path);
    }
    if (!answer) return {};
    if (answer->state == WayInfo::State::shared) return SharedPort{};
    if (answer->state != WayInfo::State::online || answer->links.empty()) return {};

    WayChoice choice(*table, *usual->pop, usual->number, *answer);
    std::map<u16, double> from_home;
    if (answer->mesh) {
        if (choice.home_pop() == answering->id) {
            from_home = answer->pop_rtt_ms;
        } else if (const PopEntry* home = pop_with_id(entries, choice.home_pop(), true)) {
            // If this request fails, from_home stays empty, and besides the home PoP just the
            // answering one can have a known cost.
            const std::optional<WayInfo> home_answer = fetch_way_info(prober, *home, path);
            if (home_answer && home_answer->state == WayInfo::State::online)
                from_home = home_answer->pop_rtt_ms;
        }
    }
    choice.set_between(answering->id, from_home);
    return choice.choose(destination);
}

async::OneShotReceiver<LookupAnswer> measure_ways_job(async::BlockingPool& pool,
                                                      std::shared_ptr<WayProber> prober,
                                                      Ipv4Address destination, std::string path) {
    // The job owns its share of the prober and its path, as the caller may be gone when it runs.
    return pool.spawn([prober = std::move(prober), destination, path = std::move(path)] {
        return measure_ways(*prober, destination, path);
    });
}

std::optional<u16> pop_service_port(const WayProber& prober, const PopEntry& pop) {
    if (prober.probe_port) return prober.probe_port;
    // A spare of name:8443 gives 8443, a name alone 443, and a port that is no number up to 65535
    // gives none.
    const std::size_t colon = pop.spare.rfind(':');
    if (colon == std::string::npos) return k_https_port;
    const Result<u64> port = parse_decimal(std::string_view(pop.spare).substr(colon + 1), 0xffff);
    if (!port) return std::nullopt;
    return static_cast<u16>(*port);
}

// True for a flow to a PoP's own service. UDP is told by the port alone, whatever the address; TCP
// needs both a PoP that owns the address and that PoP's service port.
bool check_flow_against_ways(const WayProber& prober, u8 protocol, Ipv4Endpoint destination) {
    if (protocol == proto::k_ip_protocol_udp) return destination.port == linkmgr::k_default_pop_port;
    const std::shared_ptr<const PopTable> table = snapshot_ways(prober);
    const std::optional<PopByAddress> owner =
        find_pop_by_address(table->list ? &table->list->list : nullptr, destination.address);
    if (!owner) return false;
    return pop_service_port(prober, *owner->pop) == destination.port;
}

}  // namespace veskaloom::boost
