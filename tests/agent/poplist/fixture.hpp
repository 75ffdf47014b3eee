/*
 * Builds repeatable keys, entries and signed lists: the same arguments give the same result, so a
 * test can build a list a second time and compare it with what was loaded.
 */
#pragma once
// Keys and lists for the PoP list tests, made with the publishing side of the list tool.

#include <gtest/gtest.h>

#include <string>

#include "agent/poplist/pop_list.hpp"
#include "base/ip_address.hpp"
#include "pop_list_builder.hpp"

namespace veskaloom::poplist::test {

// Equal fills give equal key pairs. A test that needs a key the list was not signed with uses
// another fill.
inline Ed25519KeyPair test_key(u8 fill) {
    Ed25519Seed seed;
    std::fill(seed.data(), seed.data() + seed.size(), fill);
    return ed25519_keypair_from_seed(seed);
}

inline PopEntry sample_entry(u16 id) {
    PopEntry entry;
    entry.id = id;
    entry.state = PopState::active;
    entry.key.fill(static_cast<u8>(id));
    // Holds the high byte of the id, so ids with the same low byte, such as 1 and 257, still get
    // different keys.
    entry.key[31] = static_cast<u8>(id >> 8);
    entry.name = "PoP " + std::to_string(id);
    entry.region = "eu";
    entry.spare = "spare";
    entry.site = "fra";
    entry.ipv4 = {Ipv4Address(203, 0, 113, static_cast<u8>(id % 250)), Ipv4Address(198, 51, 100, 1)};
    entry.ipv6 = {Ipv6Address::parse("2001:db8::1")->bytes()};
    entry.routed = {RoutedAddress{7, Ipv4Address(192, 0, 2, 44)}};
    return entry;
}

inline PopList sample_list(u64 serial) {
    PopList list;
    list.serial = serial;
    list.second_header_value = 99;
    list.entries = {sample_entry(1), sample_entry(2)};
    // Makes the second entry differ from the first in state and leaves its site empty, so both
    // cases go through encoding.
    list.entries[1].state = PopState::draining;
    list.entries[1].site.clear();
    return list;
}

inline ByteBuffer body_of(const PopList& list, std::string_view note = "") {
    Result<ByteBuffer> body = encode_pop_list_body(list, as_bytes(note));
    EXPECT_TRUE(body);
    return body.value_or(ByteBuffer{});
}

inline SignedPopList signed_sample(u64 serial, const Ed25519KeyPair& key) {
    return sign_pop_list(body_of(sample_list(serial)), key.seed);
}

}  // namespace veskaloom::poplist::test
