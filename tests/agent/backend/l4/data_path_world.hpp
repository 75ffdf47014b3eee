/*
 * Replaces the game-server side of the data path with plain memory and builds the records and
 * packets that a test feeds in. RecordingGameServers notes the backend's requests in public
 * fields. When a connection is bridged it creates a MemoryServer that both the backend's stream
 * and the test hold, so the test plays the server by changing that object. Nothing here calls back
 * into the backend: a test makes a call and then reads what it left in the fields.
 */
#pragma once
// Test worlds for the data path: session records of tunnels, player packets toward them, and a
// game-server side that records what the backend asked of it. Header-only, so that the fuzz
// target and the benchmark use the same pieces.

#include <algorithm>
#include <deque>
#include <memory>
#include <set>
#include <string_view>
#include <vector>

#include "agent/backend/l4/backend.hpp"
#include "base/ipv4.hpp"
#include "netstack/packet/builders.hpp"
#include "netstack/packet/checksum.hpp"
#include "proto/records.hpp"

namespace veskaloom::backend::l4::test {

// A game-server connection kept in memory: what the data path sent toward the server, and what
// the test makes the server send.
struct MemoryServer {
    // The proxy header handed to bridge(), kept apart from to_server so that a test can compare
    // each by itself.
    ByteBuffer header;
    ByteBuffer to_server;
    // Counts accepted chunks from the start of the connection and is never lowered, so chunks
    // taken before a stall use up the limit too.
    std::size_t chunks_to_server = 0;
    // The server reads nothing while set: chunks pile up until the direction is full.
    bool server_stalled = false;
    bool finished = false;
    std::deque<ByteBuffer> from_server;
    // The backend sees the end only after from_server has been emptied, as with a real socket.
    bool server_ended = false;
    bool stopped = false;
    std::size_t chunk_size = 0;
    bool dropped = false;

    // Pass at least one byte: an empty chunk at the front reads as no data, and consuming zero
    // bytes leaves it there.
    void send_from_server(ByteView bytes) { from_server.emplace_back(bytes.begin(), bytes.end()); }
};

class MemoryServerStream final : public ServerStream {
public:
    explicit MemoryServerStream(std::shared_ptr<MemoryServer> server) : server_(std::move(server)) {}
    // The test still holds the MemoryServer after the backend lets go of the stream, so the flag
    // can be read then.
    ~MemoryServerStream() override { server_->dropped = true; }

    bool send_chunk(ByteView chunk) override {
        // A refused chunk leaves no trace in the counter or the bytes, so the caller still has to
        // send it.
        if (server_->server_stalled && server_->chunks_to_server >= k_stream_chunks) return false;
        ++server_->chunks_to_server;
        server_->to_server.insert(server_->to_server.end(), chunk.begin(), chunk.end());
        return true;
    }
    void finish_sending() override { server_->finished = true; }
    bool all_sent() const override { return !server_->server_stalled; }
    // Shows the front chunk only, without joining chunks; the view ends with the next
    // consume_received() that takes bytes.
    ByteView received() const override {
        return server_->from_server.empty() ? ByteView{} : ByteView(server_->from_server.front());
    }
    void consume_received(std::size_t count) override {
        // Zero may come with nothing queued, and front() on an empty deque would be undefined.
        if (count == 0) return;
        ByteBuffer& front = server_->from_server.front();
        // The count may not exceed the front chunk, which is all that received() showed.
        front.erase(front.begin(), front.begin() + static_cast<long>(count));
        if (front.empty()) server_->from_server.pop_front();
    }
    bool receive_ended() const override { return server_->server_ended && server_->from_server.empty(); }
    void stop_receiving() override { server_->stopped = true; }
    void set_chunk_size(std::size_t bytes) override { server_->chunk_size = bytes; }

private:
    std::shared_ptr<MemoryServer> server_;
};

// Stands in for the owner's socket side, which runs on the asynchronous runtime: it records the
// requests and sends, opens or refuses flows as told, and bridges connections to memory.
class RecordingGameServers final : public GameServerSide {
public:
    // Room for 65536 bytes, more than any UDP datagram holds, so the assign in send_udp() does not
    // allocate during a measured run.
    RecordingGameServers() { last_datagram.reserve(0x10000); }

    void start_connect(const ConnectRequest& request) override { connects.push_back(request); }
    void cancel_connect(u64 connection_id) override { cancelled.push_back(connection_id); }
    Result<std::unique_ptr<ServerStream>> bridge(platform::UniqueFd, ByteBuffer proxy_header,
                                                 std::size_t chunk_size) override {
        auto server = std::make_shared<MemoryServer>();
        server->header = std::move(proxy_header);
        server->chunk_size = chunk_size;
        // The list takes its reference before the move below empties the local pointer.
        servers.push_back(server);
        return std::unique_ptr<ServerStream>(std::make_unique<MemoryServerStream>(std::move(server)));
    }
    Result<void> open_udp_flow(const UdpFlowRequest& request) override {
        // A refused flow appears in neither opened nor open_flows, and the error stays in force
        // until the test clears it.
        if (open_error) return *open_error;
        opened.push_back(request);
        open_flows.insert(request.flow_id);
        return {};
    }
    void send_udp(u64 flow_id, ByteView datagram) override {
        // Keeps a count and the last datagram rather than a list, so memory does not grow with the
        // number of sends.
        ++sends;
        last_flow = flow_id;
        last_datagram.assign(datagram.begin(), datagram.end());
    }
    void close_udp_flow(u64 flow_id) override {
        // The list keeps order and repeats, so a flow closed twice shows up here, while erasing an
        // unknown id from the set does nothing.
        closed.push_back(flow_id);
        open_flows.erase(flow_id);
    }
    void recycle(ByteBuffer buffer) override { recycled = std::move(buffer); }

    std::vector<ConnectRequest> connects;
    std::vector<u64> cancelled;
    std::vector<std::shared_ptr<MemoryServer>> servers;
    std::vector<UdpFlowRequest> opened;
    std::set<u64> open_flows;
    std::vector<u64> closed;
    u64 sends = 0;
    u64 last_flow = 0;
    ByteBuffer last_datagram;
    ByteBuffer recycled;
    std::optional<Error> open_error;
};

inline proto::EndpointRecord endpoint(u64 tunnel_id, u8 protocol, u16 first_port, u16 port_count = 1,
                                      std::string_view profile = {}, u32 pool_id = 1) {
    proto::EndpointRecord record;
    record.tunnel_id = tunnel_id;
    record.pool_id = pool_id;
    record.protocol = protocol;
    record.first_port = first_port;
    record.port_count = port_count;
    // The result is dereferenced unchecked, so the profile has to be a text that RecordText<64>
    // accepts.
    record.profile = *proto::RecordText<64>::from(profile);
    return record;
}

inline proto::EndpointRecord hostname_endpoint(u64 tunnel_id, u16 game_port, u16 alias_port,
                                               std::string_view profile = "minecraft-java", u32 pool_id = 1) {
    proto::EndpointRecord record =
        endpoint(tunnel_id, proto::k_ip_protocol_tcp, game_port, 1, profile, pool_id);
    record.alias_port = alias_port;
    record.flags = proto::EndpointRecord::k_hostname_routed;
    return record;
}

inline proto::AddressRecord pool_address(Ipv4Address address, u32 pool_id = 1) { return {pool_id, address}; }

inline datapath::LocalSetting local_setting(std::string host, u16 port, std::optional<Ipv4Address> address) {
    datapath::LocalSetting setting;
    setting.target = config::LocalTarget{std::move(host), port};
    setting.address = address;
    return setting;
}

// An IPv4/UDP packet with valid checksums.
inline ByteBuffer udp_packet(Ipv4Endpoint from, Ipv4Endpoint to, ByteView payload) {
    // Uses the builder of replies with the player as the source; its result is dereferenced
    // unchecked, so the payload has to fit one packet.
    return *packet::build_udp_reply_packet(from, to, payload, 1);
}

// An IPv4/TCP packet without options and valid checksums.
inline ByteBuffer tcp_packet(Ipv4Endpoint from, Ipv4Endpoint to, u8 flags, ByteView payload = {},
                             u32 sequence = 1000, u32 acknowledgment = 0) {
    // Builds the 40 bytes of headers first and appends the payload, after which the length and
    // both checksums no longer match and are redone below.
    const auto bare = packet::build_tcp_segment(from, to, sequence, acknowledgment, flags);
    ByteBuffer bytes(bare.size() + payload.size());
    std::copy(payload.begin(), payload.end(), std::copy(bare.begin(), bare.end(), bytes.begin()));
    // The IPv4 total length covers headers and payload: 5 payload bytes give 45. It has 16 bits,
    // so the payload may have at most 65495 bytes.
    const u16 total = static_cast<u16>(bytes.size());
    store_be16(bytes.data() + 2, total);
    // Each checksum is computed over a range that includes its own field, so the field has to be
    // zero first.
    store_be16(bytes.data() + 10, 0);
    store_be16(bytes.data() + 10, packet::ipv4_header_checksum(ByteView(bytes).first(20)));
    // The TCP checksum lies 16 bytes into the TCP header, which starts at byte 20, hence 36. It
    // also covers the payload, so it comes after the copy.
    store_be16(bytes.data() + 36, 0);
    store_be16(bytes.data() + 36, packet::transport_checksum(from.address, to.address, packet::protocol_tcp,
                                                             ByteView(bytes).subspan(20)));
    return bytes;
}

inline ByteBuffer syn_packet(Ipv4Endpoint from, Ipv4Endpoint to) {
    return tcp_packet(from, to, packet::tcp_flag::syn);
}

}  // namespace veskaloom::backend::l4::test
