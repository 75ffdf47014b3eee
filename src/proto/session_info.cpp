/*
 * Converts session info pages to bytes and back, gathers the pages of one info until none is
 * missing, and maps a destination to its endpoint. A decoded page's record lists point into the
 * received body, so collecting writes them again into buffers the collector owns, and reads
 * records back from those once the set is full. Pages may arrive in any order because a map sorts
 * them by index.
 */
#include "proto/session_info.hpp"

#include "proto/record_array.hpp"

namespace veskaloom::proto {

namespace {

constexpr std::size_t k_page_header_len = 13;
constexpr std::string_view k_page_rule = "session info page";

template <typename T>
Outcome<void, DecodeError> read_into(wire::Reader& in, RecordList<T>& into) {
    into = VK_TRY(wire::read_record_array<T>(in));
    return {};
}

// Reads one array of a held page, which was valid when it arrived.
template <typename T>
void append_records(wire::Reader& in, std::vector<T>& into) {
    const auto list = wire::read_record_array<T>(in);
    if (!list) return;
    into.insert(into.end(), list->begin(), list->end());
}

}  // namespace

Outcome<SessionInfoPage, DecodeError> decode_session_info_page(ByteView body) {
    if (body.empty()) return DecodeError::truncated();
    // Checked before the length, so a 5-byte body starting with 2 is reported as version 2, not as
    // truncated.
    if (body[0] != k_session_info_format_version) return DecodeError::unsupported_format_version(body[0]);
    // 1 + 8 + 2 + 2 bytes must be there, since the reader's take calls just assert.
    if (body.size() < k_page_header_len) return DecodeError::truncated();
    wire::Reader in(body);
    in.skip(1);
    SessionInfoPage page;
    page.id = in.take_u64();
    page.page_index = in.take_u16();
    page.page_count = in.take_u16();
    // Rejects a page count of 0 too, as no index is below it.
    if (page.page_index >= page.page_count) return DecodeError::invalid_field(k_page_rule);
    VK_TRY(read_into(in, page.endpoints));
    VK_TRY(read_into(in, page.addresses));
    if (!in.at_end()) VK_TRY(read_into(in, page.ips));
    return page;
}

std::size_t session_info_page_encoded_len(const SessionInfoPage& page) {
    return k_page_header_len + record_array_len(page.endpoints) + record_array_len(page.addresses) +
           record_array_len(page.ips);
}

Outcome<std::size_t, EncodeError> encode_session_info_page(const SessionInfoPage& page, MutableByteView out) {
    if (page.page_count == 0 || page.page_index >= page.page_count)
        return EncodeError::invalid_field(k_page_rule);
    const std::size_t length = session_info_page_encoded_len(page);
    if (out.size() < length) return EncodeError::buffer_too_small(length);
    wire::Writer w(out);
    w.put_u8(k_session_info_format_version);
    w.put_u64(page.id);
    w.put_u16(page.page_index);
    w.put_u16(page.page_count);
    VK_TRY(wire::write_record_array(w, page.endpoints));
    VK_TRY(wire::write_record_array(w, page.addresses));
    VK_TRY(wire::write_record_array(w, page.ips));
    return length;
}

std::optional<SessionInfo> collect_session_info_pages(SessionInfoCollector& collector,
                                                      const SessionInfoPage& page) {
    if (page.page_count == 0 || page.page_count > k_max_session_info_pages ||
        page.page_index >= page.page_count)
        return std::nullopt;
    // While id 7 is held, a page of 6 is dropped, one of 7 joins and one of 8 starts over.
    if (collector.id_ && page.id < *collector.id_) return std::nullopt;
    // Built before the collector is touched, so a page that cannot be written leaves the held ones
    // intact.
    ByteBuffer arrays;
    if (!wire::append_record_array(arrays, page.endpoints) ||
        !wire::append_record_array(arrays, page.addresses) || !wire::append_record_array(arrays, page.ips))
        return std::nullopt;
    // An unset id compares unequal to any value, so the first page also enters here.
    if (collector.id_ != page.id || collector.page_count_ != page.page_count) {
        collector.clear();
        collector.id_ = page.id;
        collector.page_count_ = page.page_count;
    }
    // A new index gets an empty buffer, a repeated one its old bytes. With 300 bytes held,
    // replacing a 100-byte page by 120 bytes gives 320. The sum must precede the move, which
    // empties `arrays`.
    ByteBuffer& held = collector.pages_[page.page_index];
    collector.bytes_held_ = collector.bytes_held_ - held.size() + arrays.size();
    held = std::move(arrays);
    // Each key is below the page count, so equal sizes mean no gap.
    if (collector.pages_.size() != collector.page_count_) return std::nullopt;

    SessionInfo info;
    info.id = page.id;
    for (const auto& [index, arrays_of_page] : collector.pages_) {
        wire::Reader in(arrays_of_page);
        // Same order as the appends above; nothing in the buffer tells the arrays apart.
        append_records(in, info.endpoints);
        append_records(in, info.addresses);
        append_records(in, info.ips);
    }
    return info;
}

std::vector<u16> missing_session_info_pages(const SessionInfoCollector& collector) {
    std::vector<u16> missing;
    for (u32 index = 0; index < collector.page_count_; ++index)
        if (!collector.pages_.contains(static_cast<u16>(index))) missing.push_back(static_cast<u16>(index));
    return missing;
}

std::optional<PortMapping> find_port_mapping(std::span<const EndpointRecord> endpoints,
                                             std::span<const AddressRecord> addresses,
                                             Ipv4Address destination, u8 protocol, u16 port) {
    const AddressRecord* pool = nullptr;
    for (const AddressRecord& address : addresses) {
        if (address.address == destination) {
            // Later records with this address are not tried, even if this pool has no matching
            // endpoint.
            pool = &address;
            break;
        }
    }
    if (pool == nullptr) return std::nullopt;
    for (const EndpointRecord& endpoint : endpoints) {
        if (endpoint.pool_id != pool->pool_id || endpoint.protocol != protocol) continue;
        if (endpoint.hostname_routed()) {
            // Without the zero test, an alias port of 0 would match a packet to port 0.
            if (endpoint.alias_port != 0 && endpoint.alias_port == port) return PortMapping{&endpoint, 0};
        } else if (port >= endpoint.first_port &&
                   u32{port} < u32{endpoint.first_port} + endpoint.port_count) {
            // First port 7000 with 10 ports takes 7009 at offset 9 and passes over 7010.
            return PortMapping{&endpoint, static_cast<u16>(port - endpoint.first_port)};
        }
    }
    return std::nullopt;
}

}  // namespace veskaloom::proto
