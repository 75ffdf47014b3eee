#pragma once
// Session info: the PoP's table of which public pool addresses and ports lead to which tunnel,
// sent in pages (control message type 6) and reassembled here.
//
// Page body, after the message type byte:
//   0   1   format version, 1
//   1   8   session-info id (a newer session info has a larger id)
//   9   2   page index (below the page count)
//   11  2   page count
//   13  3+  endpoint records (array)
//   ..  3+  pool address records (array)
//   ..  3+  IP records (array); may be absent when the page ends after the pool address records

#include <map>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.hpp"
#include "base/outcome.hpp"
#include "proto/errors.hpp"
#include "proto/records.hpp"

namespace veskaloom::proto {

inline constexpr u8 k_session_info_format_version = 1;
// Pages beyond this count are not collected (a sender of more is ignored).
inline constexpr u16 k_max_session_info_pages = 4096;

struct SessionInfoPage {
    u64 id = 0;
    u16 page_index = 0;
    u16 page_count = 1;
    RecordList<EndpointRecord> endpoints;
    RecordList<AddressRecord> addresses;
    RecordList<IpRecord> ips;
};

// Reads a page body after the type byte; the record lists point into it.
Outcome<SessionInfoPage, DecodeError> decode_session_info_page(ByteView body);
// Bytes encode_session_info_page writes (all three arrays, always).
std::size_t session_info_page_encoded_len(const SessionInfoPage& page);
Outcome<std::size_t, EncodeError> encode_session_info_page(const SessionInfoPage& page, MutableByteView out);

// A whole session info: the records of all its pages, in page order.
struct SessionInfo {
    u64 id = 0;
    std::vector<EndpointRecord> endpoints;
    std::vector<AddressRecord> addresses;
    std::vector<IpRecord> ips;
    bool operator==(const SessionInfo&) const = default;
};

// The pages of the session info being assembled, keyed by page index. Each page is held as
// its three record arrays in wire form, so a sender of many pages of short records costs no
// more than the bytes it sent; the owned records are built only once the info is complete.
class SessionInfoCollector {
public:
    // Id and page count of the info being assembled; nothing before the first page.
    std::optional<u64> id() const { return id_; }
    u16 page_count() const { return page_count_; }
    std::size_t pages_held() const { return pages_.size(); }
    // Record array bytes of the pages held.
    std::size_t bytes_held() const { return bytes_held_; }
    void clear() { *this = {}; }

private:
    friend std::optional<SessionInfo> collect_session_info_pages(SessionInfoCollector&,
                                                                 const SessionInfoPage&);
    friend std::vector<u16> missing_session_info_pages(const SessionInfoCollector&);

    std::optional<u64> id_;
    u16 page_count_ = 0;
    std::map<u16, ByteBuffer> pages_;
    std::size_t bytes_held_ = 0;
};

// Stores a page and gives the whole info once every page is held (and again on every later
// page while it stays complete). Pages with a count of 0 or above 4096, an index not below the
// count, or an id older than the collector's are ignored; a different id or count starts over.
// A page built in memory whose records cannot be written is ignored too.
std::optional<SessionInfo> collect_session_info_pages(SessionInfoCollector& collector,
                                                      const SessionInfoPage& page);

// Page indices below the expected count that are not held, ascending; empty before any page.
std::vector<u16> missing_session_info_pages(const SessionInfoCollector& collector);

struct PortMapping {
    const EndpointRecord* endpoint = nullptr;  // points into the endpoint records searched
    u16 port_offset = 0;                       // destination port minus the endpoint's first port
};

// The endpoint a player packet to (destination, protocol, port) belongs to: the pool of the
// first pool address record with that address, then the first endpoint of that pool and
// protocol that matches the port. A hostname-routed endpoint matches only its non-zero alias
// port (offset 0); any other matches first_port <= port < first_port + port_count.
std::optional<PortMapping> find_port_mapping(std::span<const EndpointRecord> endpoints,
                                             std::span<const AddressRecord> addresses,
                                             Ipv4Address destination, u8 protocol, u16 port);

}  // namespace veskaloom::proto
