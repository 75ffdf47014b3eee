/*
 * Turns a snapshot of the simulator into signed list text and gives the public key that goes with
 * it. The snapshot becomes a PopList, which is encoded as a body and then signed. Signing and the
 * public key both start from list_signing_seed, so they match only when given the same seed.
 */
#include "edgesim/sim/list_text.hpp"

#include "poplist/pop_list_builder.hpp"

namespace veskaloom::edgesim {

poplist::PopState list_state(PopMode mode) {
    switch (mode) {
        case PopMode::draining: return poplist::PopState::draining;
        case PopMode::retired: return poplist::PopState::retired;
        case PopMode::active:
        case PopMode::suspended:
        case PopMode::refusing: return poplist::PopState::active;
    }
    // Reached only by a value outside the enumeration, as the switch returns for each named mode.
    return poplist::PopState::active;
}

poplist::PopList pop_list_of(const ListSnapshot& snapshot) {
    poplist::PopList list;
    list.serial = snapshot.serial;
    for (const auto& pop : snapshot.pops) {
        poplist::PopEntry entry;
        entry.id = pop.spec.id;
        entry.state = list_state(pop.spec.mode);
        entry.key = pop.key;
        entry.name = pop.spec.name;
        entry.region = pop.spec.region;
        entry.site = pop.spec.site;
        entry.ipv4 = {pop.spec.address};
        for (const Ipv4Address address : pop.spec.routed) entry.routed.push_back({0, address});
        list.entries.push_back(std::move(entry));
    }
    return list;
}

Result<std::string> signed_pop_list_text(const ListSnapshot& snapshot, u64 seed) {
    // A list that cannot be encoded returns its error here, before anything is signed.
    auto body = VK_TRY(poplist::encode_pop_list_body(pop_list_of(snapshot), {}));
    return poplist::encode_signed_pop_list(poplist::sign_pop_list(std::move(body), list_signing_seed(seed)));
}

// Depends on the seed alone, so the key stays the same while the PoPs and the serial change.
std::string list_public_key_text(u64 seed) {
    return to_base64(poplist::ed25519_keypair_from_seed(list_signing_seed(seed)).public_key);
}

}  // namespace veskaloom::edgesim
