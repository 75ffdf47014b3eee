// Writes the seeds of the binary fuzz targets that take keys, sessions or a real peer to make:
// genuine handshake messages, what a simulated PoP sends a link that comes up, envelopes and
// control bodies from that exchange, signed PoP lists, and stack scripts that complete
// handshakes, reorder, lose and close. Every seed is made from fixed seeds and virtual time, so
// the same code writes the same bytes.
//
//   veskaloom_fuzz_seeds write FUZZ_DIR   renews the files under FUZZ_DIR/<folder>/corpus/<target>/
//   veskaloom_fuzz_seeds check FUZZ_DIR   fails when a checked-in seed differs from what it makes

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>

#include "agent/poplist/pop_list.hpp"
#include "handshake/fuzz_peers.hpp"
#include "link/link_input.hpp"
#include "link/link_peers.hpp"
#include "netstack/stack_script.hpp"
#include "pop_list_builder.hpp"
#include "proto/control.hpp"
#include "proto/tlv.hpp"

namespace veskaloom::seeds {
namespace {

namespace fs = std::filesystem;

// Seed files by their path under the fuzz folder.
using Seeds = std::map<std::string, ByteBuffer>;

// Names the seeds of one fuzz target and puts them in the map that the targets share. It holds a
// reference to the caller's map, so it must not outlive it.
class SeedSet {
public:
    // "proto" and "envelope_fuzz" give the prefix "proto/corpus/envelope_fuzz/". The path stays
    // relative, and run() puts the fuzz folder in front of it.
    SeedSet(Seeds& seeds, std::string folder, std::string target)
        : seeds_(seeds), prefix_(std::move(folder) + "/corpus/" + std::move(target) + "/") {}

    // The bytes are copied, so the caller may reuse its buffer at once. A name used twice under
    // one prefix silently keeps the later bytes, so names must be unique.
    void add(std::string_view name, ByteView bytes) {
        seeds_[prefix_ + std::string(name)] = ByteBuffer(bytes.begin(), bytes.end());
    }
    // Joins the parts end to end, with no lengths or separators between them. The parts may be
    // views of temporaries made in the call, since they are copied before it returns.
    void add(std::string_view name, std::initializer_list<ByteView> parts) {
        ByteBuffer joined;
        for (ByteView part : parts) joined.insert(joined.end(), part.begin(), part.end());
        add(name, joined);
    }

private:
    Seeds& seeds_;
    std::string prefix_;
};

// The braces make a buffer holding this one value; parentheses would make a buffer of `value` zero
// bytes.
ByteBuffer one_byte(u8 value) { return {value}; }

ByteBuffer be64(u64 value) {
    ByteBuffer bytes(8);
    store_be64(bytes.data(), value);
    return bytes;
}

// Pads the index to two digits so that names sort in order up to 99: "type3" with 4 gives
// "type3_04". The buffer has room for seven digits and the terminator.
std::string numbered(std::string_view what, std::size_t index) {
    char number[8];
    std::snprintf(number, sizeof number, "%02zu", index);
    return std::string(what) + "_" + number;
}

// "data", or "type" and the control message's type.
std::string content_of(const proto::Envelope& envelope) {
    // An empty control payload also counts as "data", because the type is read from the payload's
    // first byte.
    if (envelope.header.kind != proto::EnvelopeKind::control || envelope.payload.empty()) return "data";
    return "type" + std::to_string(envelope.payload[0]);
}

void handshake_seeds(Seeds& seeds) {
    using namespace handshake;
    namespace fuzzing = handshake::fuzzing;
    // One set of peers makes the initiations and the replies, so both come from the same keys.
    const fuzzing::FuzzPeers peers;
    SeedSet initiations(seeds, "handshake", "handshake_initiation_fuzz");
    for (const fuzzing::GenuineInitiation& genuine : fuzzing::genuine_initiation_payloads()) {
        initiations.add(std::string("initiation_") + std::string(genuine.name),
                        fuzzing::agent_initiation(peers, genuine.payload).datagram);
        // The same payload is also stored bare, without the handshake message around it.
        initiations.add(std::string("payload_") + std::string(genuine.name),
                        write_initiation_payload(genuine.payload));
    }
    SeedSet replies(seeds, "handshake", "handshake_reply_fuzz");
    for (const fuzzing::GenuineReply& genuine : fuzzing::genuine_replies(peers)) {
        replies.add(std::string("reply_") + std::string(genuine.name), genuine.datagram);
        // The buffer starts at the largest message size because the payload's length is known only
        // once it is written; the resize then cuts off the unused tail.
        ByteBuffer payload(k_max_noise_message);
        payload.resize(write_reply_payload(genuine.reply, payload).value());
        replies.add(std::string("payload_") + std::string(genuine.name), payload);
    }
}

// What a link and a simulated PoP say to each other: bringing the link up, keepalives, a player
// packet, a player report and a close by the PoP.
link::fuzzing::Traffic link_traffic() {
    using namespace link::fuzzing;
    LinkPeers peers;
    Traffic traffic;
    peers.reopen(&traffic);
    // The session exists only once reopen() has brought the link up, so its id can't be read
    // earlier.
    const u64 session = peers.link->current->session_id;

    // Virtual time is moved forward by hand before the timer call, so nothing waits and the
    // traffic does not depend on how fast the machine runs.
    peers.now += 1000;
    link::link_on_timer(*peers.link, peers.now, peers.context);
    peers.exchange(&traffic);

    const ByteBuffer packet =
        netstack::fuzzing::syn_packet({{10, 0, 0, 2}, 40000}, {{192, 0, 2, 1}, 25565}, {1, 1400, 7});
    peers.pop->send_player_packet(session, packet);
    proto::PlayerSample sample;
    sample.player_ip = {10, 0, 0, 2};
    sample.player_port = 40000;
    sample.public_ip = {192, 0, 2, 1};
    sample.public_port = 25565;
    sample.entry_pop = k_pop_id;
    sample.via_pop = k_pop_id;
    sample.value_20_us = 35000;
    const std::array<proto::PlayerSample, 2> samples{sample, sample};
    peers.pop->send_control(session, proto::PlayerReportPart{1, 0, 1, false, samples});
    // The close goes last because the player packet and the report need the session that it ends.
    peers.pop->close_session(session, proto::CloseReason::deselected);
    peers.exchange(&traffic);
    return traffic;
}

// Tells session traffic from handshake messages by the header's session id alone; the MAC is not
// verified. True also means that the datagram decodes, which is why callers take the decoded
// envelope's value without checking again.
bool authenticated(ByteView datagram) {
    const auto envelope = proto::decode_envelope(datagram);
    return envelope && envelope->header.session_id != 0;
}

// Turns each session datagram sent to the agent into three seeds: as it was sent, with a broken
// MAC, and taken apart into fields. The first byte of each seed is its Delivery value.
void link_seeds(Seeds& seeds, const link::fuzzing::Traffic& traffic) {
    using namespace link::fuzzing;
    SeedSet set(seeds, "link", "link_receive_fuzz");
    // Counts only the datagrams that are kept, so skipped ones leave no gaps. The three seeds of
    // one datagram share a number.
    std::size_t index = 0;
    for (const ByteBuffer& datagram : traffic.to_agent) {
        // The handshake reply answers an initiation that carries the wall clock: it is not the
        // same twice, and the handshake fuzzers seed replies.
        if (!authenticated(datagram)) continue;
        // The envelope's payload points into the datagram, so it is valid only as long as the
        // traffic is.
        const proto::Envelope envelope = proto::decode_envelope(datagram).value();
        const std::string what = numbered(content_of(envelope), index);
        set.add("raw_" + what, {one_byte(static_cast<u8>(Delivery::raw)), datagram});
        // Works on a copy, since proto_seeds uses the same traffic afterwards. Flipping all eight
        // bits changes the byte whatever its value, so the MAC always differs from the one sent.
        ByteBuffer forged = datagram;
        forged[proto::k_mac_offset] ^= 0xFF;
        set.add("bad_mac_" + what, {one_byte(static_cast<u8>(Delivery::raw_in_session)), forged});
        // Ten bytes precede the payload: the delivery, the kind minus one (kind 1 is stored as 0)
        // and the sequence in eight bytes, high byte first. The MAC is not part of this seed.
        set.add("sealed_" + what, {one_byte(static_cast<u8>(Delivery::sealed)),
                                   one_byte(static_cast<u8>(static_cast<u8>(envelope.header.kind) - 1)),
                                   be64(envelope.header.sequence), envelope.payload});
        ++index;
    }
    std::array<u8, proto::k_max_datagram_len> out{};
    const proto::Message unauthenticated[] = {
        proto::Pong{0x1122334455667788, 12, false},
        proto::ErrorMsg{proto::ErrorMsg::UnsupportedVersion{proto::VersionSet{4}}},
    };
    // Both messages are encoded into the same array, which works because add() copies the bytes
    // before the next one overwrites them. The names carry the type but no number, so a second
    // message of the same type would replace the first.
    for (const proto::Message& message : unauthenticated) {
        const std::size_t length = proto::encode_unauthenticated_control(message, out).value();
        set.add("unauthenticated_type" + std::to_string(proto::wire_type(message)),
                {one_byte(static_cast<u8>(Delivery::raw)), ByteView(out).first(length)});
    }
}

void proto_seeds(Seeds& seeds, const link::fuzzing::Traffic& traffic) {
    SeedSet envelopes(seeds, "proto", "envelope_fuzz");
    SeedSet controls(seeds, "proto", "control_fuzz");
    SeedSet records(seeds, "proto", "records_fuzz");
    // Runs on across both directions, so a message to the PoP and one to the agent never share a
    // name. Swapping the directions would rename the seeds.
    std::size_t index = 0;
    for (const auto* direction : {&traffic.to_pop, &traffic.to_agent}) {
        for (const ByteBuffer& datagram : *direction) {
            if (!authenticated(datagram)) continue;
            const proto::Envelope envelope = proto::decode_envelope(datagram).value();
            const std::string what = numbered(content_of(envelope), index);
            envelopes.add(what, datagram);
            if (envelope.header.kind == proto::EnvelopeKind::control) {
                controls.add("packet_" + what, datagram);
                controls.add("body_" + what, envelope.payload);
                // records_fuzz hands its input straight to the page decoder, which expects no type
                // byte, so that byte is cut off here.
                if (envelope.payload[0] == proto::message_type::session_info_page)
                    records.add("session_info_page_" + what, envelope.payload.subspan(1));
            }
            ++index;
        }
    }
    const std::array<proto::TlvRecord, 2> tunnels{{{11, 2, 5}, {12, 3, 0}}};
    const proto::TlvList list{"0.1.0", "linux 6.1", proto::RecordList<proto::TlvRecord>(tunnels),
                              proto::FailoverItem{1, 2, 3000, 60}};
    // Nothing trims the buffer after encoding, so it must have exactly the encoded length; spare
    // zero bytes would become part of the seed.
    ByteBuffer items(proto::tlvs_encoded_len(list));
    (void)proto::encode_tlvs(list, items).value();
    records.add("tlv_list", items);
}

void poplist_seeds(Seeds& seeds) {
    using namespace poplist;
    PopEntry entry;
    entry.id = 3;
    entry.key.fill(3);
    entry.name = "Frankfurt 1";
    entry.region = "eu";
    entry.site = "fra";
    entry.ipv4 = {Ipv4Address(203, 0, 113, 3), Ipv4Address(198, 51, 100, 1)};
    entry.ipv6 = {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
    entry.routed = {RoutedAddress{7, Ipv4Address(192, 0, 2, 44)}};
    // The second PoP differs in its id, its state and its empty site, so one list covers both
    // states used here and a missing optional text.
    PopEntry draining = entry;
    draining.id = 4;
    draining.state = PopState::draining;
    draining.site.clear();
    const PopList list{{entry, draining}, 42, 99};
    const ByteBuffer body = encode_pop_list_body(list, as_bytes("note")).value();
    // The signing key is a constant, and Ed25519 signatures are deterministic, so the signed text
    // is the same on every run.
    Ed25519Seed key;
    std::fill(key.data(), key.data() + key.size(), u8{9});
    SeedSet(seeds, "poplist", "poplist_body_fuzz").add("two_pops", body);
    const std::string text = encode_signed_pop_list(sign_pop_list(body, key));
    SeedSet(seeds, "poplist", "poplist_signed_text_fuzz").add("two_pops", as_bytes(text));
}

void netstack_seeds(Seeds& seeds) {
    using namespace netstack::fuzzing;
    const Ipv4Endpoint player{{198, 51, 100, 7}, 40000};
    const Ipv4Endpoint server{{203, 0, 113, 9}, 25565};
    SeedSet packets(seeds, "netstack", "packet_fuzz");
    // The byte in front of each packet counts in steps of 8, since 1400 does not fit in a u8: 1400
    // / 8 = 175.
    const u8 mtu_1400 = 1400 / 8;
    packets.add("syn_with_mss", {one_byte(mtu_1400), syn_packet(player, server, {1000, 1460, 7})});
    packets.add("syn_with_sack_and_timestamps",
                {one_byte(mtu_1400),
                 syn_packet(player, server, {1000, 1460, 7, k_syn_sack_permitted | k_syn_timestamps, 77})});
    const ByteBuffer udp = packet::build_udp_reply_packet(server, player, as_bytes("pong"), 7).value();
    packets.add("udp", {one_byte(mtu_1400), udp});

    // The scripts complete a handshake with socket 0's peer first.
    const auto u16be = [](u16 value) {
        // High byte first, as the script's u16 fields are read: 1000 becomes 3, 232.
        return ByteBuffer{static_cast<u8>(value >> 8), static_cast<u8>(value)};
    };
    const ByteBuffer payload_64(64, 0x5A);
    // Seventeen bytes in three steps: a SYN with sequence 1000 and MSS 1360, one packet let out,
    // and an empty answer to it. The transmit must come before the answer, which needs a sent
    // segment to refer to.
    const ByteBuffer handshake = [&] {
        ByteBuffer bytes{step_byte(Step::syn, 0, true)};
        for (const ByteBuffer& part :
             {u16be(1000), u16be(1360), ByteBuffer{7, k_syn_sack_permitted},
              ByteBuffer{step_byte(Step::transmit), 1}, ByteBuffer{step_byte(Step::answer), 0, 0},
              u16be(0xFFFF), ByteBuffer{0, 0, 0}})
            bytes.insert(bytes.end(), part.begin(), part.end());
        return bytes;
    }();
    // An answer to the segment `age` steps back, `offset` 64-byte steps ahead, with or without
    // 64 bytes of data.
    const auto answer = [&](u8 age, u8 offset, bool hold, bool data = true) {
        // The fields must follow the answer step's reading order exactly: one byte too many or too
        // few would make the data after it read as steps.
        ByteBuffer bytes{step_byte(Step::answer, 0, hold), age, 0};
        const ByteBuffer window = u16be(0xFFFF);
        bytes.insert(bytes.end(), window.begin(), window.end());
        bytes.push_back(offset);
        bytes.push_back(0);  // no options
        // 64 bytes are written as 8 steps of 8. An offset of 1 is also 64 bytes, so answer(0, 1)
        // starts exactly where the data of answer(0, 0) ends.
        bytes.push_back(data ? static_cast<u8>(payload_64.size() / k_answer_payload_step) : 0);
        if (data) bytes.insert(bytes.end(), payload_64.begin(), payload_64.end());
        return bytes;
    };
    const ByteBuffer transmit{step_byte(Step::transmit), 16};
    // At the handshake's MSS of 1360, 3000 bytes need at least three segments (1360, 1360 and
    // 280), which gives later answers older segments to refer to.
    const ByteBuffer write_3000 = [&] {
        ByteBuffer bytes{step_byte(Step::write)};
        const ByteBuffer length = u16be(3000);
        bytes.insert(bytes.end(), length.begin(), length.end());
        bytes.insert(bytes.end(), 3000, 0xA5);
        return bytes;
    }();
    SeedSet scripts(seeds, "netstack", "stack_fuzz");
    scripts.add("data_both_ways",
                {handshake, answer(0, 0, false), transmit, ByteBuffer{step_byte(Step::read), 8}, write_3000,
                 transmit, answer(0, 0, false), transmit});
    // The second answer is sent first: the stack holds it until the first fills the gap.
    scripts.add("out_of_order",
                {handshake, answer(0, 0, true), answer(0, 1, true), ByteBuffer{step_byte(Step::flight), 1, 0},
                 transmit, ByteBuffer{step_byte(Step::flight), 0, 0}, transmit});
    // Three old acknowledgments, then the retransmission timer.
    const ByteBuffer old_ack = answer(2, 0, false, false);
    // The acknowledgments carry no data, because TCP counts only empty segments as duplicates, and
    // three duplicates are its usual sign of loss. The syn step without its flag sends no SYN but
    // runs time to the next timer.
    scripts.add("loss_recovery", {handshake, write_3000, transmit, old_ack, old_ack, old_ack, transmit,
                                  ByteBuffer{step_byte(Step::syn)}, transmit});
    // The last answer is spelled out because the helper always writes zero flags, while this one
    // sets flag 1, FIN, so that the peer closes too.
    scripts.add("close",
                {handshake, ByteBuffer{step_byte(Step::owner), 0}, transmit,
                 ByteBuffer{step_byte(Step::answer), 0, 1}, u16be(0xFFFF), ByteBuffer{0, 0, 0}, transmit});
}

Seeds all_seeds() {
    Seeds seeds;
    handshake_seeds(seeds);
    // Recorded once and used for both sets, so the link and proto seeds come from the same
    // exchange.
    const link::fuzzing::Traffic traffic = link_traffic();
    link_seeds(seeds, traffic);
    proto_seeds(seeds, traffic);
    poplist_seeds(seeds);
    netstack_seeds(seeds);
    return seeds;
}

// A file that can't be opened reads as empty, so run() asks first whether it exists. Binary mode
// keeps line endings from being translated.
ByteBuffer read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Any mode but "write" acts as a check, and main() lets no others through. Files that no seed
// names are neither removed nor reported in either mode.
int run(std::string_view mode, const fs::path& fuzz_dir) {
    int differences = 0;
    for (const auto& [name, bytes] : all_seeds()) {
        const fs::path path = fuzz_dir / name;
        if (mode == "write") {
            fs::create_directories(path.parent_path());
            // Truncating keeps the tail of a longer old seed from surviving. The stream is a
            // temporary, so the file is closed at the end of the statement.
            std::ofstream(path, std::ios::binary | std::ios::trunc)
                .write(reinterpret_cast<const char*>(bytes.data()),
                       static_cast<std::streamsize>(bytes.size()));
        } else if (!fs::exists(path) || read_file(path) != bytes) {
            std::fprintf(stderr, "%s: %s\n", name.c_str(), fs::exists(path) ? "differs" : "missing");
            // Counts on instead of stopping, so one check lists every seed that needs renewing.
            ++differences;
        }
    }
    if (differences > 0)
        std::fprintf(stderr, "%d seeds are out of date: renew them with `veskaloom_fuzz_seeds write %s`\n",
                     differences, fuzz_dir.c_str());
    return differences == 0 ? 0 : 1;
}

}  // namespace
}  // namespace veskaloom::seeds

int main(int argc, char** argv) {
    // A wrong number of arguments leaves the mode empty, which ends in the usage message, so
    // argv[2] is read below only when it was given. Exit code 2 means wrong usage and 1 means that
    // seeds differ.
    const std::string_view mode = argc == 3 ? argv[1] : "";
    if (mode != "write" && mode != "check") {
        std::fprintf(stderr, "usage: %s write|check FUZZ_DIR\n", argv[0]);
        return 2;
    }
    return veskaloom::seeds::run(mode, argv[2]);
}
