/*
 * Checks the signed PoP list from the raw bytes of its body up to the decision to load it,
 * together with the Ed25519 functions beneath. The body tests start from well-formed bytes, damage
 * one spot and compare the exact error text, so byte offsets and wording are both pinned here. The
 * signed-list tests then climb through base64 text, signature, body and serial, in the order in
 * which an error from one layer hides the next. The last tests build by hand signatures that a
 * looser verifier would accept. Many expectations rely on the fixture giving equal values for
 * equal arguments.
 */
#include "agent/poplist/pop_list.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "fixture.hpp"

namespace veskaloom::poplist {
namespace {

using test::body_of;
using test::sample_entry;
using test::sample_list;
using test::signed_sample;
using test::test_key;

// Folds the outcome into one string, so a single comparison shows both whether the body was
// refused and for which reason.
std::string body_error(ByteView body) {
    auto parsed = parse_pop_list(body);
    return parsed ? "parsed" : parsed.error().text();
}

// N is the length the caller expects. Bad hex or another length records a failure and yields an
// array of zeros, so the test runs on with a value of the right size.
template <std::size_t N>
std::array<u8, N> hex_array(std::string_view hex) {
    Result<ByteBuffer> bytes = from_hex(hex);
    EXPECT_TRUE(bytes && bytes->size() == N) << hex;
    std::array<u8, N> out{};
    if (bytes && bytes->size() == N) std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

ByteBuffer entry_bytes(const PopEntry& entry) { return encode_pop_entry(entry).value_or(ByteBuffer{}); }

// Takes entries that are already encoded, so a test can damage the bytes of one entry while the
// header, the count and the framing are still written to match it. With the default empty note the
// two-byte entry count starts at offset 23.
ByteBuffer body_with(std::vector<ByteBuffer> entries, std::string_view note = "") {
    return assemble_pop_list_body(5, 0, as_bytes(note), entries).value_or(ByteBuffer{});
}

TEST(ParsePopList, ReadsEveryField) {
    const PopList list = sample_list(42);
    auto parsed = parse_pop_list(body_of(list, "a note"));
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(*parsed, list);
    EXPECT_EQ(parsed->entries[0].site, "fra");
    EXPECT_EQ(parsed->entries[1].site, "") << "absent site";
}

TEST(ParsePopList, HeaderErrors) {
    const ByteBuffer good = body_of(sample_list(1));
    // Keeps the first `size` bytes of a good body and, only when `patch` is set, overwrites the
    // byte at `at`, which must lie below `size`. Each call copies afresh, so no damage carries
    // over to the next expectation.
    auto with = [&](std::size_t size, std::size_t at = 0, u8 value = 0, bool patch = false) {
        ByteBuffer body(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size));
        if (patch) body[at] = value;
        return body_error(body);
    };
    EXPECT_EQ(with(3), "message truncated");
    // The magic is judged as soon as its four bytes are there: the same four bytes undamaged get
    // one step further and fail below for want of a version.
    EXPECT_EQ(with(4, 0, 'X', true), "invalid field: PoP list magic");
    EXPECT_EQ(with(4), "message truncated");
    // Five bytes end right after the version, yet the error names the version, so it is checked
    // before anything behind it is read.
    EXPECT_EQ(with(5, 4, 2, true), "unsupported format version 2");
    EXPECT_EQ(with(22), "message truncated");
    EXPECT_EQ(with(24), "message truncated") << "no room for the entry count";
    // One byte short of the full body cuts into the last entry, after a complete header and count.
    EXPECT_EQ(with(good.size() - 1), "message truncated");
    // A count of zero is a valid body, not a truncated one.
    EXPECT_EQ(body_error(body_with({})), "parsed");
}

TEST(ParsePopList, EntryLengthAndTexts) {
    ByteBuffer short_entry = entry_bytes(sample_entry(1));
    // 34 bytes end before the name, whose first byte is at offset 36, so the entry lacks fixed
    // fields although the body around it is complete.
    short_entry.resize(34);
    EXPECT_EQ(body_error(body_with({short_entry})), "message truncated");

    ByteBuffer bad_text = entry_bytes(sample_entry(1));
    bad_text[36] = 0xFF;  // first byte of the name
    EXPECT_EQ(body_error(body_with({bad_text})), "text field is not valid UTF-8");

    PopEntry no_site = sample_entry(1);
    // Without a site the encoded entry ends with its routed pairs; otherwise the byte removed
    // below would come from the site text instead.
    no_site.site.clear();
    ByteBuffer cut_list = entry_bytes(no_site);
    cut_list.pop_back();  // the entry ends inside its last routed pair
    EXPECT_EQ(body_error(body_with({cut_list})), "message truncated");
}

// Room for later additions: the parser steps to the next entry by the framed length, not by where
// it stopped reading, and it neither decodes the note nor objects to bytes behind the last entry.
TEST(ParsePopList, SkipsUnknownTrailersAndOpaqueNotes) {
    ByteBuffer first = entry_bytes(sample_entry(1));
    first.insert(first.end(), {0xde, 0xad, 0xbe, 0xef});  // bytes after the site
    ByteBuffer second = entry_bytes(sample_entry(2));
    ByteBuffer body = body_with({first, second}, "\xff\xfe not UTF-8");
    body.insert(body.end(), {1, 2, 3});  // after the last entry
    auto parsed = parse_pop_list(body);
    ASSERT_TRUE(parsed) << parsed.error().text();
    ASSERT_EQ(parsed->entries.size(), 2u);
    EXPECT_EQ(parsed->entries[0], sample_entry(1));
    EXPECT_EQ(parsed->entries[1], sample_entry(2));
}

// The state is the byte at offset 2 of an encoded entry. Values without a meaning here, 0 and 7,
// become `unknown` instead of failing the list, while 3 still maps to `retired`.
TEST(ParsePopList, StatesAndLargeIds) {
    ByteBuffer zero = entry_bytes(sample_entry(40000));
    zero[2] = 0;
    ByteBuffer seven = entry_bytes(sample_entry(3));
    seven[2] = 7;
    ByteBuffer retired = entry_bytes(sample_entry(4));
    retired[2] = 3;
    auto parsed = parse_pop_list(body_with({zero, seven, retired}));
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(parsed->entries[0].id, 40000) << "ids above 32767 are fine in the signed form";
    EXPECT_EQ(parsed->entries[0].state, PopState::unknown);
    EXPECT_EQ(parsed->entries[1].state, PopState::unknown);
    EXPECT_EQ(parsed->entries[2].state, PopState::retired);
}

TEST(ParsePopList, ClaimedCountLargerThanTheBody) {
    ByteBuffer body = body_with({entry_bytes(sample_entry(1))});
    const std::size_t count_at = 23;
    // The body holds one entry but claims 65535. The parser has to run out of bytes at the second
    // one and report that, whatever the count promised.
    store_be16(body.data() + count_at, 0xFFFF);
    EXPECT_EQ(body_error(body), "message truncated");
}

// The earliest offending entry decides, not a fixed ranking of the rules. In the fourth case the
// zero id at index 0 is reported before the repeated id at index 2; in the fifth the repeat at
// index 1 comes before the zero id at index 2.
TEST(ValidatePopEntries, FirstBrokenRuleWins) {
    PopEntry zero = sample_entry(1);
    zero.id = 0;
    PopEntry same_key = sample_entry(3);
    // The id stays 3, so only the key collides and the duplicate id rule cannot answer first.
    same_key.key = sample_entry(1).key;
    const struct {
        std::vector<PopEntry> entries;
        std::string expected;
    } cases[] = {
        {{sample_entry(1), sample_entry(2)}, "valid"},
        {{sample_entry(1), sample_entry(1)}, "invalid field: duplicate PoP id"},
        {{sample_entry(1), same_key}, "invalid field: duplicate PoP static key"},
        {{zero, sample_entry(2), sample_entry(2)}, "invalid field: PoP id zero"},
        {{sample_entry(1), sample_entry(1), zero}, "invalid field: duplicate PoP id"},
    };
    for (const auto& c : cases) {
        auto valid = validate_pop_entries(c.entries);
        EXPECT_EQ(valid ? "valid" : valid.error().text(), c.expected);
        // The same entries inside a body must give the same text, which shows that parsing applies
        // these rules too.
        if (c.expected != "valid") {
            EXPECT_EQ(body_error(body_of(PopList{c.entries, 1, 0})), c.expected);
        }
    }
}

TEST(SignedText, RoundTripAndStrictBase64) {
    const SignedPopList list = signed_sample(3, test_key(1));
    const std::string text = encode_signed_pop_list(list);
    // The text is a single line. Whitespace around it is dropped when decoding, but a line break
    // inside it, as inserted further down, is a base64 error.
    EXPECT_EQ(text.find('\n'), std::string::npos);
    auto decoded = decode_signed_pop_list(" \n\t" + text + "\r\n ");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, list);

    std::string broken = text;
    broken.insert(40, "\n");
    EXPECT_EQ(decode_signed_pop_list(broken).error().text(), "PoP list body: invalid field: base64");
    // 63 bytes are one short of a signature. Exactly 64 decode to a signature with an empty body,
    // because decoding does not parse the body; that is left to verification.
    EXPECT_EQ(decode_signed_pop_list(to_base64(ByteBuffer(63, 1))).error().text(),
              "PoP list body: message truncated");

    auto empty_body = decode_signed_pop_list(to_base64(ByteBuffer(64, 1)));
    ASSERT_TRUE(empty_body);
    EXPECT_TRUE(empty_body->body.empty());
}

TEST(VerifyPopList, TriesTrustedKeysInOrder) {
    const auto signer = test_key(1);
    const auto other = test_key(2);
    const SignedPopList list = signed_sample(8, signer);

    // The signer comes second, so a mismatch with the first key must not end the search.
    const std::vector<Ed25519PublicKey> second_matches{other.public_key, signer.public_key};
    auto verified = verify_pop_list(list, second_matches);
    ASSERT_TRUE(verified);
    EXPECT_EQ(*verified, sample_list(8));

    // An empty key list accepts nothing and gives the same text as a wrong key.
    EXPECT_EQ(verify_pop_list(list, {}).error().text(), "PoP list signature does not verify");
    const std::vector<Ed25519PublicKey> wrong{other.public_key};
    EXPECT_EQ(verify_pop_list(list, wrong).error().text(), "PoP list signature does not verify");

    SignedPopList tampered = list;
    // One flipped bit between the version and the entry count. The error is about the signature,
    // so the body is not interpreted first.
    tampered.body[10] ^= 1;
    EXPECT_EQ(verify_pop_list(tampered, second_matches).error().text(), "PoP list signature does not verify");

    // A body error only shows once the signature verified.
    const SignedPopList empty = sign_pop_list({}, signer.seed);
    EXPECT_EQ(verify_pop_list(empty, second_matches).error().text(), "PoP list body: message truncated");
}

// With the flag set the serial must be strictly greater than the given one: 10 passes against 9
// but not against 10 or 11. With the flag clear the number is ignored, and 10 loads against 10.
TEST(LoadPopList, SerialRule) {
    const auto key = test_key(1);
    const std::vector<Ed25519PublicKey> keys{key.public_key};
    const SignedPopList list = signed_sample(10, key);
    EXPECT_EQ(load_pop_list(list, keys, true, 10).error().text(), "PoP list serial 10 is not newer than 10");
    EXPECT_EQ(load_pop_list(list, keys, true, 11).error().text(), "PoP list serial 10 is not newer than 11");
    EXPECT_TRUE(load_pop_list(list, keys, true, 9));
    EXPECT_TRUE(load_pop_list(list, keys, false, 10));
}

TEST(ParsePopListKey, TrimmedBase64OfAValidKey) {
    const std::string key = to_base64(test_key(1).public_key);
    ASSERT_TRUE(parse_pop_list_key(key + "\n"));
    // The no-break space is trimmed like an ASCII blank, although it takes two bytes in UTF-8.
    EXPECT_EQ(*parse_pop_list_key("\u00a0" + key + " "), test_key(1).public_key);
    EXPECT_FALSE(parse_pop_list_key(to_base64(ByteBuffer(33, 1))));
    EXPECT_FALSE(parse_pop_list_key(to_base64(ByteBuffer(31, 1))));
    EXPECT_FALSE(parse_pop_list_key(std::string(129, 'A')));
    EXPECT_FALSE(parse_pop_list_key(""));

    // The first text parses after trimming, so the error must come from the second, and it quotes
    // that text without its surrounding whitespace. One bad key fails the whole list; good keys
    // keep their order.
    const std::vector<std::string> texts{"  " + key, " not a key \n", key};
    Result<std::vector<Ed25519PublicKey>> parsed = parse_trusted_pop_list_keys(texts);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().to_string(), "PoP list key `not a key` is not a base64 Ed25519 public key");
    const std::vector<std::string> good{key, to_base64(test_key(2).public_key)};
    EXPECT_EQ(parse_trusted_pop_list_keys(good).value_or(std::vector<Ed25519PublicKey>{}),
              (std::vector<Ed25519PublicKey>{test_key(1).public_key, test_key(2).public_key}));
}

// RFC 8032, section 7.1: tests 1, 2, 3 and SHA(abc).
TEST(Ed25519, Rfc8032Vectors) {
    const struct {
        const char* secret;
        const char* public_key;
        const char* message;
        const char* signature;
    } vectors[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25"
         "bf5f0595bbe24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387"
         "b2eaeb4302aeeb00d291612bb0c00"},
        {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7"
         "c15e9716ed28dc027beceea1ec40a"},
        {"833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
         "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454"
         "d4423643ce80e2a9ac94fa54ca49f",
         "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dc"
         "a179c138ac17ad9bef1177331a704"},
    };
    for (const auto& v : vectors) {
        Ed25519Seed seed(hex_array<32>(v.secret));
        const auto public_key = hex_array<32>(v.public_key);
        const ByteBuffer message = from_hex(v.message).value_or(ByteBuffer{});
        const auto signature = hex_array<64>(v.signature);
        // Ed25519 signing is deterministic, so derivation and signature can be compared byte for
        // byte with the published values instead of only checking that they verify.
        EXPECT_EQ(ed25519_keypair_from_seed(seed).public_key, public_key) << v.public_key;
        EXPECT_EQ(ed25519_sign(seed, message), signature) << v.signature;
        EXPECT_TRUE(ed25519_verify(public_key, message, signature)) << v.signature;
        EXPECT_TRUE(ed25519_is_valid_public_key(public_key));
        Ed25519Signature flipped = signature;
        // Byte 0 belongs to R, the first half of the signature; S in bytes 32 to 63 stays as it
        // was.
        flipped[0] ^= 0x01;
        EXPECT_FALSE(ed25519_verify(public_key, message, flipped));
    }
}

// The group order L, little-endian.
constexpr std::array<u8, 32> group_order = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                            0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// The neutral point: of order 1, so [k]A and R drop out of the verification equation.
constexpr std::array<u8, 32> identity_point = {1};

TEST(Ed25519Strictness, NonCanonicalScalarDoesNotVerify) {
    const auto key = test_key(5);
    const SignedPopList list = signed_sample(1, key);
    const std::vector<Ed25519PublicKey> keys{key.public_key};
    ASSERT_TRUE(verify_pop_list(list, keys));

    // S + L names the same scalar: a verifier that reduces S would accept it.
    SignedPopList malleated = list;
    // Adds L to S byte by byte from the least significant end. A sum of 0x1ED, for example, stores
    // 0xED and carries 1 into the next byte.
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        const unsigned sum = malleated.signature[32 + i] + group_order[i] + carry;
        malleated.signature[32 + i] = static_cast<u8>(sum);
        carry = sum >> 8;
    }
    // S is below L, which is a little over 2^252, so S + L stays below 2^254 and fits the 32
    // bytes. A carry here would mean that another number had been stored.
    ASSERT_EQ(carry, 0u);
    EXPECT_EQ(verify_pop_list(malleated, keys).error().text(), "PoP list signature does not verify");
}

TEST(Ed25519Strictness, SmallOrderRDoesNotVerify) {
    // With R the neutral point and S = k·a, [S]B = R + [k]A holds: only the small-order check
    // on R refuses the signature.
    const auto key = test_key(6);
    const ByteBuffer message = pop_list_signed_message(body_of(sample_list(2)));

    u8 expanded[64];
    // Derives the secret scalar a as Ed25519 does: the first half of SHA-512 over the seed, with
    // the low three bits and the top bit cleared and bit 254 set.
    crypto_hash_sha512(expanded, key.seed.data(), key.seed.size());
    expanded[0] &= 248;
    expanded[31] &= 127;
    expanded[31] |= 64;
    // The reduction takes 64 bytes, so the 32-byte scalar goes into the low half, which is the
    // little-endian start, and the rest stays zero.
    u8 wide[64] = {};
    std::copy(expanded, expanded + 32, wide);
    u8 a[32];
    crypto_core_ed25519_scalar_reduce(a, wide);

    // k is SHA-512 over R, the public key and the message, in that order, reduced modulo L. It
    // must match what the verifier computes, so R is already the neutral point here.
    u8 hash[64];
    crypto_hash_sha512_state state;
    crypto_hash_sha512_init(&state);
    crypto_hash_sha512_update(&state, identity_point.data(), 32);
    crypto_hash_sha512_update(&state, key.public_key.data(), 32);
    crypto_hash_sha512_update(&state, message.data(), message.size());
    crypto_hash_sha512_final(&state, hash);
    u8 k[32];
    crypto_core_ed25519_scalar_reduce(k, hash);

    Ed25519Signature signature{};
    std::copy(identity_point.begin(), identity_point.end(), signature.begin());
    // The product comes out reduced modulo L, so the check for a canonical S has nothing to
    // refuse.
    crypto_core_ed25519_scalar_mul(signature.data() + 32, k, a);

    // Compares [S]B with [k]A, which are equal because A = [a]B and R adds nothing. The noclamp
    // variants are required: clamping would alter S and k and break the equality.
    u8 s_b[32], k_a[32];
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(s_b, signature.data() + 32), 0);
    ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(k_a, k, key.public_key.data()), 0);
    ASSERT_EQ(std::memcmp(s_b, k_a, 32), 0) << "the equation must hold for the test to mean anything";

    EXPECT_FALSE(ed25519_verify(key.public_key, message, signature));
    // Rebuilds the body that was signed above, so the whole path sees the same message and refuses
    // it as well.
    const SignedPopList list{body_of(sample_list(2)), signature};
    const std::vector<Ed25519PublicKey> keys{key.public_key};
    EXPECT_EQ(verify_pop_list(list, keys).error().text(), "PoP list signature does not verify");
}

TEST(Ed25519Strictness, SmallOrderPublicKeyDoesNotVerify) {
    // Key and R the neutral point, S = 0: [0]B = R + [k]A holds for every message.
    Ed25519Signature signature{};
    std::copy(identity_point.begin(), identity_point.end(), signature.begin());
    const SignedPopList list{body_of(sample_list(3)), signature};
    // Being in the trusted list does not help such a key: verification itself has to refuse it.
    const std::vector<Ed25519PublicKey> keys{identity_point};
    EXPECT_EQ(verify_pop_list(list, keys).error().text(), "PoP list signature does not verify");

    // These strings have the right length and are valid base64 once encoded, so only the check of
    // the point itself can make the key parser refuse them.
    for (const char* small_order : {
             "0100000000000000000000000000000000000000000000000000000000000000",
             "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
             "0000000000000000000000000000000000000000000000000000000000000000",
             "0000000000000000000000000000000000000000000000000000000000000080",
             "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
             "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
         }) {
        const auto point = hex_array<32>(small_order);
        EXPECT_FALSE(ed25519_is_valid_public_key(point)) << small_order;
        EXPECT_FALSE(parse_pop_list_key(to_base64(point))) << small_order;
    }
}

}  // namespace
}  // namespace veskaloom::poplist
