// TLV lists, session info pages and player report records from any bytes: no crash, no read
// past the input, and every record that decodes encodes again.

#include <array>
#include <cstdlib>

#include "proto/records.hpp"
#include "proto/session_info.hpp"
#include "proto/tlv.hpp"

using namespace veskaloom;
using namespace veskaloom::proto;

namespace {

template <typename T>
void check_record(ByteView bytes) {
    const auto record = RecordFormat<T>::decode(bytes);
    if (!record) {
        (void)record.error().text();
        return;
    }
    std::array<u8, RecordFormat<T>::stride> out;
    if (!RecordFormat<T>::encode(*record, out)) std::abort();
    const auto again = RecordFormat<T>::decode(out);
    if (!again || !(*again == *record)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
    const ByteView input(data, size);

    if (const auto list = decode_tlvs(input); list) {
        if (list->tunnels)
            for (const TlvRecord& record : *list->tunnels) (void)record;
    } else {
        (void)list.error().text();
    }

    // One collector across inputs, as a link keeps one across pages.
    static SessionInfoCollector collector;
    if (const auto page = decode_session_info_page(input); page) {
        if (const auto info = collect_session_info_pages(collector, *page))
            (void)find_port_mapping(info->endpoints, info->addresses, {192, 0, 2, 1}, 6, 25565);
        (void)missing_session_info_pages(collector);
    } else {
        (void)page.error().text();
    }

    check_record<EndpointRecord>(input);
    check_record<AddressRecord>(input);
    check_record<IpRecord>(input);
    check_record<TlvRecord>(input);
    check_record<PlayerSample>(input);
    return 0;
}
