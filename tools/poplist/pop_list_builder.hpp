#pragma once
// The publishing side of the PoP list, for the list tool, the edge simulator and tests: Ed25519
// key pairs, the binary body, signing, and the unsigned JSON form.

#include <array>
#include <map>
#include <span>
#include <string>

#include "agent/poplist/pop_list.hpp"
#include "base/bytes.hpp"
#include "base/result.hpp"

namespace veskaloom::poplist {

using Ed25519Seed = SecretBytes<32>;

struct Ed25519KeyPair {
    Ed25519Seed seed;
    Ed25519PublicKey public_key{};
};

Ed25519KeyPair ed25519_keypair_from_seed(const Ed25519Seed& seed);

// Signs `message` (RFC 8032, deterministic).
Ed25519Signature ed25519_sign(const Ed25519Seed& seed, ByteView message);

// One entry's bytes, without its length prefix; the site is written only when it is not empty.
// An unknown state is written as 0. Fails when a text is longer than 255 bytes or a list
// holds more than 255 items.
Result<ByteBuffer> encode_pop_entry(const PopEntry& entry);

// A body around entries that are already encoded (possibly by hand, for tests).
Result<ByteBuffer> assemble_pop_list_body(u64 serial, u64 second_header_value, ByteView note,
                                          std::span<const ByteBuffer> entries);

Result<ByteBuffer> encode_pop_list_body(const PopList& list, ByteView note);

// Signs a body with the prefix the agent expects.
SignedPopList sign_pop_list(ByteBuffer body, const Ed25519Seed& seed);

// The unsigned JSON form: serial and pops with id, name, addr (the first IPv4 address), port
// (from `ports`, else left out), key, state, region and site. A list the agent would refuse in
// this form (an id above 32767, an unknown state, a PoP without IPv4 address) is an error.
Result<std::string> unsigned_pop_list_json(const PopList& list, const std::map<u16, u16>& ports);

}  // namespace veskaloom::poplist
