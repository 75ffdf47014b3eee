// What a PoP's lookup service answers, and the host name text of a PoP. Whatever is read from
// an answer must hold what the reader promises (known states, finite non-negative times) and,
// written back as JSON, must read the same again; a host name's port is the decimal after its
// last colon, and 443 without one.

#include <fmt/format.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/boost/way_measurement.hpp"
#include "base/decimal.hpp"

namespace {

using namespace veskaloom;
namespace routing = veskaloom::boost;
using routing::WayInfo;

bool valid_time(double ms) { return std::isfinite(ms) && ms >= 0; }

std::string written_back(const WayInfo& info) {
    if (info.state != WayInfo::State::online)
        return info.state == WayInfo::State::shared ? R"({"state":"shared"})" : R"({"state":"gone"})";
    std::string links;
    for (const routing::WayLink& link : info.links) {
        links += fmt::format(R"({}{{"pop_id":{},"role":"{}")", links.empty() ? "" : ",", link.pop_id,
                             link.active ? "active" : "passive");
        if (link.agent_rtt_ms) links += fmt::format(R"(,"agent_rtt_ms":{})", *link.agent_rtt_ms);
        links += "}";
    }
    std::string round_trips;
    for (const auto& [id, ms] : info.pop_rtt_ms)
        round_trips += fmt::format(R"({}"{}":{})", round_trips.empty() ? "" : ",", id, ms);
    return fmt::format(R"({{"state":"online","mesh":{},"links":[{}],"pop_rtt_ms":{{{}}}}})", info.mesh, links,
                       round_trips);
}

void check_answer(std::string_view text) {
    const std::optional<WayInfo> info = routing::parse_way_info(as_bytes(text));
    if (!info) return;
    if (info->state != WayInfo::State::online &&
        (info->mesh || !info->links.empty() || !info->pop_rtt_ms.empty()))
        std::abort();
    for (const routing::WayLink& link : info->links)
        if (link.agent_rtt_ms && !valid_time(*link.agent_rtt_ms)) std::abort();
    for (const auto& [id, ms] : info->pop_rtt_ms)
        if (!valid_time(ms)) std::abort();
    if (routing::parse_way_info(as_bytes(written_back(*info))) != info) std::abort();
}

void check_host(std::string_view text) {
    static const std::shared_ptr<routing::WayProber> prober = routing::new_way_prober(std::nullopt);
    poplist::PopEntry pop;
    pop.spare = std::string(text);
    const std::optional<u16> port = routing::pop_service_port(*prober, pop);
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        if (port != 443) std::abort();
        return;
    }
    const Result<u64> expected = parse_decimal(text.substr(colon + 1), 0xffff);
    if (port.has_value() != expected.has_value() || (port && *port != *expected)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_answer(text);
    check_host(text);
    return 0;
}
