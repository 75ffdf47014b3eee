/*
 * Turns each connection handed over by the data path into a relay to an address at the edge.
 * run_front_listener spawns one task per accepted socket, and front_connection there checks the
 * header, the peer's port and the destination before it scans the player's first bytes, picks the
 * upstream address and connects. A failed check or connect ends that connection alone, whereas a
 * missing host name or lookup answer falls back to the header's own destination. The tasks share
 * the prober, the expected ports and the blocking pool.
 */
#include "agent/boost/front.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <variant>

#include "agent/backend/l4/socket_side.hpp"
#include "agent/boost/way_measurement.hpp"
#include "base/async/task.hpp"
#include "base/async/time.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/overloaded.hpp"
#include "platform/os_error.hpp"
#include "profiles/java_handshake.hpp"

namespace veskaloom::boost {

namespace {

namespace asio = ::boost::asio;
using asio::ip::tcp;
using std::chrono::milliseconds;

constexpr auto k_as_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::array<u8, 12> k_proxy_signature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                  0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr u8 k_proxy_v2_command = 0x21;
constexpr u8 k_tcp_over_ipv4 = 0x11;
// The header, the host name and the lookup are awaited in turn, so together they can hold a
// connection for 2000 + 2000 + 1500 = 5500 ms before the upstream connect starts.
constexpr milliseconds k_header_time{2000};
constexpr milliseconds k_hostname_time{2000};
constexpr milliseconds k_lookup_time{1500};
constexpr u64 k_upstream_connect_limit_ms = 5000;
constexpr milliseconds k_accept_pause{100};
constexpr std::size_t k_relay_buffer_size = 8192;
// A handshake is far shorter; past this the host name is given up.
constexpr std::size_t k_max_hostname_bytes = 4095;
constexpr std::size_t k_max_label_size = 63;
constexpr std::size_t k_max_dotted_ipv4_size = 15;

Error stream_error(const ::boost::system::error_code& error) {
    if (error == asio::error::eof) return Error("end of stream", ErrorKind::connection_reset);
    if (error.category() == ::boost::system::system_category()) return platform::os_error(error.value());
    return Error(error.message());
}

Error invalid_data() { return Error("invalid data", ErrorKind::invalid_data); }
Error timed_out() { return Error("timed out", ErrorKind::timed_out); }

async::TimePoint after(milliseconds time) { return std::chrono::steady_clock::now() + time; }

bool in_pop_pairs(const WayProber& prober, Ipv4Address address) {
    const std::shared_ptr<const PopTable> table = snapshot_ways(prober);
    return find_pop_by_address(table->list ? &table->list->list : nullptr, address).has_value();
}

async::Task<Result<void>> read_exactly(tcp::socket& stream, MutableByteView out) {
    const auto [error, read] =
        co_await asio::async_read(stream, asio::buffer(out.data(), out.size()), k_as_tuple);
    if (error) co_return stream_error(error);
    co_return Result<void>();
}

async::Task<Result<std::size_t>> read_some(tcp::socket& stream, MutableByteView out) {
    const auto [error, read] =
        co_await stream.async_read_some(asio::buffer(out.data(), out.size()), k_as_tuple);
    if (error) co_return stream_error(error);
    co_return read;
}

// The host name of the player's handshake; the bytes read stay in `buffer` for the replay.
async::Task<HostnameScan> read_front_hostname(tcp::socket& player, ByteBuffer& buffer,
                                              async::TimePoint deadline, bool& out_of_time) {
    // The whole buffer is scanned again after each read, as a handshake may arrive in pieces. A
    // scan asks for more with at most 4095 bytes held, so the buffer never grows past 4095 + 8192
    // = 12287 bytes.
    for (;;) {
        HostnameScan scan = scan_front_hostname(buffer);
        if (scan.kind != HostnameScan::Kind::need_more) co_return scan;
        const std::size_t held = buffer.size();
        // Makes room for one read and then cuts the buffer back to what arrived, so that unused
        // room is neither scanned nor replayed: with 100 bytes held and 50 read, the size goes to
        // 8292 and then to 150.
        buffer.resize(held + k_relay_buffer_size);
        std::optional<Result<std::size_t>> read =
            co_await async::with_deadline(deadline, read_some(player, MutableByteView(buffer).subspan(held)));
        const std::size_t got = read && *read ? **read : 0;
        buffer.resize(held + got);
        // Time running out, an end of stream and a read error all give the kind none, and the
        // bytes received earlier stay in the buffer.
        if (got == 0) {
            out_of_time = !read;
            co_return HostnameScan{};
        }
    }
}

// Where the connection enters: the way the edge names for the host, else its own destination.
async::Task<Ipv4Address> choose_upstream(std::shared_ptr<WayProber> prober, async::BlockingPool& pool,
                                         Ipv4Endpoint destination, const std::string& label,
                                         std::optional<FrontConnection>& stats) {
    // The label holds only lower-case letters, digits and "-", as host_first_label lets nothing
    // else through, so it stays a single segment of the path.
    async::OneShotReceiver<LookupAnswer> lookup =
        measure_ways_job(pool, prober, destination.address, fmt::format("/v1/status/{}", label));
    const std::optional<std::optional<LookupAnswer>> answer =
        co_await async::with_deadline(after(k_lookup_time), lookup.recv());
    // The outer optional is empty when the time ran out, the inner one when the job delivered
    // nothing. A shared port or an unknown way also gives a null pointer, and the connection keeps
    // its destination.
    const FoundWay* way = answer && *answer ? std::get_if<FoundWay>(&**answer) : nullptr;
    if (way == nullptr) co_return destination.address;
    log_way_taken(log::k_boost_front_target,
                  fmt::format("a player's connection to {} enters at {}", destination.to_string(),
                              way->entry_address.to_string()),
                  *way);
    stats.emplace(publish_front_stats(prober, *way));
    co_return way->entry_address;
}

// Copies one direction until its end, which then ends the other stream's sending; throws on an
// error, which ends the relay.
async::Task<void> pump(tcp::socket& from, tcp::socket& to) {
    std::array<u8, k_relay_buffer_size> buffer;
    for (;;) {
        const auto [error, read] = co_await from.async_read_some(asio::buffer(buffer), k_as_tuple);
        if (error == asio::error::eof) {
            ::boost::system::error_code ignored;
            // Ends only the sending side, so a peer that has finished writing still receives what
            // comes the other way.
            to.shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
        if (error) throw ::boost::system::system_error(error);
        co_await asio::async_write(to, asio::buffer(buffer.data(), read), asio::use_awaitable);
    }
}

async::Task<Result<void>> relay(tcp::socket& player, tcp::socket& upstream) {
    using namespace asio::experimental::awaitable_operators;
    try {
        // Waits for both directions to end; if one throws, the operator cancels the other, so half
        // of a broken connection does not linger.
        co_await (pump(player, upstream) && pump(upstream, player));
    } catch (const ::boost::system::system_error& error) {
        co_return stream_error(error.code());
    }
    co_return Result<void>();
}

async::Task<Result<void>> front_connection(tcp::socket& player, std::shared_ptr<WayProber> prober,
                                           FrontPeers& peers, async::BlockingPool& pool,
                                           std::optional<FrontConnection>& stats) {
    player.set_option(tcp::no_delay(true));
    // Exactly 28 bytes are taken, so the player's own first bytes remain in the socket for the
    // scan, and the header is not part of the replay.
    std::array<u8, k_front_header_size> header_bytes;
    const std::optional<Result<void>> header_read =
        co_await async::with_deadline(after(k_header_time), read_exactly(player, header_bytes));
    if (!header_read) co_return timed_out();
    VK_CO_TRY(*header_read);
    const std::optional<FrontHeader> header = parse_front_header(header_bytes);
    if (!header) co_return invalid_data();
    ::boost::system::error_code error;
    const tcp::endpoint peer = player.remote_endpoint(error);
    // The call to take comes last because it uses up the entry: a peer outside loopback is refused
    // before it can consume an expected port.
    if (error || !peer.address().is_loopback() || !peers.take(peer.port())) co_return invalid_data();
    const Ipv4Endpoint destination = header->destination;
    if (!in_pop_pairs(*prober, destination.address)) co_return invalid_data();

    ByteBuffer buffer;
    bool out_of_time = false;
    // One deadline covers all the reads, so a player that sends single bytes does not extend it. A
    // result without a label is no failure here.
    const HostnameScan host =
        co_await read_front_hostname(player, buffer, after(k_hostname_time), out_of_time);
    Ipv4Address upstream_address = destination.address;
    if (host.kind == HostnameScan::Kind::label)
        upstream_address = co_await choose_upstream(prober, pool, destination, host.label, stats);

    // Loaded after the lookup, so that a change of interface during the wait still counts; 0 means
    // there is none to connect through.
    const u32 interface = prober->interface_index->load();
    if (interface == 0) co_return Error("network unreachable", ErrorKind::network_unreachable);
    const Ipv4Endpoint upstream_endpoint{upstream_address, destination.port};
    Result<platform::UniqueFd> connected = co_await backend::l4::connect_tcp(
        Ipv4Address(), upstream_endpoint, interface, k_upstream_connect_limit_ms);
    if (!connected) co_return connected.release_error();
    tcp::socket upstream(co_await asio::this_coro::executor);
    // The socket owns the descriptor only once assign has succeeded, so release follows the error
    // check. Releasing earlier would leak the descriptor on failure, and not releasing would leave
    // it with two owners.
    upstream.assign(tcp::v4(), connected->get(), error);
    if (error) co_return stream_error(error);
    connected->release();
    upstream.set_option(tcp::no_delay(true));

    // The replay must be complete before the relay starts, or later bytes from the player could
    // overtake the handshake.
    const auto [write_error, written] =
        co_await asio::async_write(upstream, asio::buffer(buffer), k_as_tuple);
    if (write_error) co_return stream_error(write_error);
    co_return co_await relay(player, upstream);
}

async::Task<void> serve_front_connection(tcp::socket player, std::shared_ptr<WayProber> prober,
                                         std::shared_ptr<FrontPeers> peers, async::BlockingPool& pool) {
    std::optional<FrontConnection> stats;
    const Result<void> end = co_await front_connection(player, std::move(prober), *peers, pool, stats);
    stats.reset();
    if (!end)
        VK_DEBUG(log::k_boost_front_target,
                 fmt::format("a connection to a shared port ended: {}", end.error().to_string()));
}

}  // namespace

std::optional<FrontHeader> parse_front_header(std::span<const u8, k_front_header_size> header) {
    if (!std::equal(k_proxy_signature.begin(), k_proxy_signature.end(), header.begin())) return std::nullopt;
    if (header[12] != k_proxy_v2_command || header[13] != k_tcp_over_ipv4) return std::nullopt;
    // Bytes 14 and 15 hold the address length and are skipped. Both addresses come before both
    // ports, in network byte order, so the source is read at 16 and 24 and the destination at 20
    // and 26.
    return FrontHeader{{Ipv4Address(load_be32(&header[16])), load_be16(&header[24])},
                       {Ipv4Address(load_be32(&header[20])), load_be16(&header[26])}};
}

std::optional<std::string> host_first_label(std::string_view address) {
    const std::size_t dot = address.find('.');
    // Requires a dot with text on both sides and at most 63 bytes before it: "localhost",
    // ".example" and "lobby." all give none.
    if (dot == std::string_view::npos || dot == 0 || dot > k_max_label_size || dot + 1 == address.size())
        return std::nullopt;
    const std::string_view label = address.substr(0, dot);
    const bool allowed = std::all_of(label.begin(), label.end(), [](char c) {
        return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
    });
    if (!allowed) return std::nullopt;
    // A dotted address passes the tests above because its first group is all digits, so it is
    // turned down here. Four groups of three digits and three dots make 15 characters, so longer
    // text needs no parsing.
    if (address.size() <= k_max_dotted_ipv4_size && Ipv4Address::parse(address)) return std::nullopt;
    return std::string(label);
}

HostnameScan scan_front_hostname(ByteView buffer) {
    return std::visit(Overloaded{
                          [](const profiles::JavaHandshake& handshake) {
                              const profiles::NormalizedAddress address =
                                  profiles::normalize_server_address(handshake.address);
                              std::optional<std::string> label = host_first_label(address.text());
                              if (!label) return HostnameScan{};
                              return HostnameScan{HostnameScan::Kind::label, std::move(*label)};
                          },
                          [&](const profiles::NeedMoreBytes&) {
                              // The limit applies only while the handshake is incomplete: 4095
                              // bytes still ask for more and 4096 give up, but a whole handshake
                              // in a larger buffer is used.
                              return buffer.size() > k_max_hostname_bytes
                                         ? HostnameScan{}
                                         : HostnameScan{HostnameScan::Kind::need_more, {}};
                          },
                          [](const auto&) { return HostnameScan{}; },
                      },
                      profiles::parse_java_handshake(buffer));
}

async::Task<void> run_front_listener(platform::UniqueFd listener, std::shared_ptr<WayProber> prober,
                                     std::shared_ptr<FrontPeers> peers, async::BlockingPool& pool) {
    const async::Executor executor = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(executor);
    ::boost::system::error_code error;
    acceptor.assign(tcp::v4(), listener.get(), error);
    if (error) {
        VK_ERROR(log::k_boost_front_target, "cannot take connections",
                 {"error", stream_error(error).to_string()});
        co_return;
    }
    listener.release();
    for (;;) {
        auto [accept_error, player] = co_await acceptor.async_accept(k_as_tuple);
        if (accept_error == asio::error::operation_aborted) co_return;
        // A failure such as running out of descriptors can last for a while, and the pause keeps
        // the loop from spinning on it.
        if (accept_error) {
            co_await async::sleep_for(k_accept_pause);
            continue;
        }
        async::spawn(executor, serve_front_connection(std::move(player), prober, peers, pool));
    }
}

}  // namespace veskaloom::boost
