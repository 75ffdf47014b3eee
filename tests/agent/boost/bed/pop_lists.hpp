#pragma once
// Signed PoP lists for the boost tests, made with the publishing side of the list tool under a
// test key, as loaded lists or as the agent's cache pops.toml.

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/boost/bed/edge_bed.hpp"
#include "agent/boost/pop_table.hpp"
#include "agent/boost/way_prober.hpp"
#include "agent/poplist/pop_cache.hpp"
#include "pop_list_builder.hpp"

namespace veskaloom::boost::test {

// A PoP of a test list: by default active, at its fake-edge address, without pairs.
struct ListedPop {
    u16 id = 0;
    std::vector<std::pair<u32, Ipv4Address>> pairs{};
    poplist::PopState state = poplist::PopState::active;
    std::string site{};
    std::string host{};  // the lookup service's host name text
    bool has_address = true;
};

inline poplist::PopEntry entry_of(const ListedPop& pop) {
    poplist::PopEntry entry;
    entry.id = pop.id;
    entry.state = pop.state;
    entry.key.fill(static_cast<u8>(pop.id));
    entry.key[31] = static_cast<u8>(pop.id >> 8);
    entry.name = "PoP " + std::to_string(pop.id);
    entry.spare = pop.host;
    entry.site = pop.site;
    if (pop.has_address) entry.ipv4 = {pop_address(pop.id)};
    for (const auto& [number, address] : pop.pairs) entry.routed.push_back({number, address});
    return entry;
}

class ListSigner {
public:
    explicit ListSigner(u8 seed_byte = 0x5a) {
        poplist::Ed25519Seed seed;
        std::fill(seed.data(), seed.data() + seed.size(), seed_byte);
        key_ = poplist::ed25519_keypair_from_seed(seed);
    }

    std::vector<poplist::Ed25519PublicKey> trusted_keys() const { return {key_.public_key}; }

    poplist::LoadedPopList sign(u64 serial, const std::vector<ListedPop>& pops,
                                std::string source = "test") const {
        poplist::PopList list;
        list.serial = serial;
        for (const ListedPop& pop : pops) list.entries.push_back(entry_of(pop));
        Result<ByteBuffer> body = poplist::encode_pop_list_body(list, {});
        return {list, std::move(source), poplist::sign_pop_list(body.value_or(ByteBuffer{}), key_.seed), {}};
    }

    // Writes pops.toml into the state folder, as the agent does.
    void write_cache(const std::filesystem::path& state_dir, u64 serial,
                     const std::vector<ListedPop>& pops) const {
        (void)poplist::save_pop_cache(state_dir, sign(serial, pops), 1700000000);
    }

private:
    poplist::Ed25519KeyPair key_;
};

// Puts a list with the given scores in place in the prober, as a measurement would.
inline void install_table(WayProber& prober, const poplist::LoadedPopList& list,
                          std::map<u16, double> scores) {
    PopTable table;
    table.list = std::make_shared<const poplist::LoadedPopList>(list);
    for (const auto& [id, score] : scores) table.round_trips[id] = static_cast<u32>(score);
    table.scores = std::move(scores);
    replace_pop_table(prober, std::move(table));
}

}  // namespace veskaloom::boost::test
