/*
 * Turns the tool's JSON into a ListSpec. The helpers throw on a bad value, as the JSON library
 * does on a missing member or a wrong type, and read_list_spec() catches both in one place and
 * returns the message as an invalid_input error. The first bad value therefore ends the reading,
 * and no partial list is returned.
 */
#include "list_input.hpp"

#include <nlohmann/json.hpp>

#include "base/ip_address.hpp"
#include "json/input.hpp"

namespace veskaloom::poplist {

namespace {

using nlohmann::json;

PopState state_named(const std::string& name) {
    if (name == "active") return PopState::active;
    if (name == "draining") return PopState::draining;
    if (name == "retired") return PopState::retired;
    if (name == "unknown") return PopState::unknown;
    throw std::invalid_argument("unknown state \"" + name + "\"");
}

Ipv4Address ipv4_named(const std::string& text) {
    if (const auto address = Ipv4Address::parse(text)) return *address;
    throw std::invalid_argument("`" + text + "` is not an IPv4 address");
}

Ipv6Address::Bytes ipv6_named(const std::string& text) {
    if (const auto address = Ipv6Address::parse(text)) return address->bytes();
    throw std::invalid_argument("`" + text + "` is not an IPv6 address");
}

// The fallback stands in for an absent key only. A key that is present with the wrong type, such
// as a number for "name", still throws.
template <typename T>
T optional_member(const json& object, const char* key, T fallback) {
    return object.contains(key) ? object.at(key).get<T>() : fallback;
}

PopEntry read_pop(const json& pop) {
    PopEntry entry;
    entry.id = pop.at("id").get<u16>();
    entry.state = state_named(optional_member<std::string>(pop, "state", "active"));
    const Result<ByteBuffer> key = from_base64(pop.at("key").get<std::string>());
    // The length must be settled before the copy below, which writes as many bytes as were decoded
    // into a key of fixed size.
    if (!key || key->size() != entry.key.size())
        throw std::invalid_argument("PoP " + std::to_string(entry.id) + ": key is not base64 of 32 bytes");
    std::copy(key->begin(), key->end(), entry.key.begin());
    entry.name = optional_member<std::string>(pop, "name", "");
    entry.region = optional_member<std::string>(pop, "region", "");
    entry.spare = optional_member<std::string>(pop, "spare", "");
    entry.site = optional_member<std::string>(pop, "site", "");
    // An absent list becomes an empty array, so the loop does nothing and the entry has no
    // addresses.
    for (const json& address : optional_member<json>(pop, "ipv4", json::array()))
        entry.ipv4.push_back(ipv4_named(address.get<std::string>()));
    for (const json& address : optional_member<json>(pop, "ipv6", json::array()))
        entry.ipv6.push_back(ipv6_named(address.get<std::string>()));
    for (const json& routed : optional_member<json>(pop, "routed", json::array()))
        entry.routed.push_back(
            RoutedAddress{routed.at("value").get<u32>(), ipv4_named(routed.at("addr").get<std::string>())});
    return entry;
}

}  // namespace

Result<ListSpec> read_list_spec(std::string_view json_text) {
    // Stands outside the try block because the parser reports malformed text through its Result,
    // which VK_TRY passes on.
    const json document = VK_TRY(veskaloom::json::parse_value(json_text));
    // The tool's own input: the library's exceptions (wrong types, bad addresses) become errors.
    try {
        ListSpec spec;
        spec.list.serial = document.at("serial").get<u64>();
        spec.list.second_header_value = optional_member<u64>(document, "second_header_value", 0);
        spec.note = optional_member<std::string>(document, "note", "");
        for (const json& pop : document.at("pops")) {
            spec.list.entries.push_back(read_pop(pop));
            // Ports are kept beside the list, by PoP id. A PoP without "port" gets no entry in the
            // map, rather than one of 0.
            if (pop.contains("port")) spec.ports[spec.list.entries.back().id] = pop.at("port").get<u16>();
        }
        return spec;
    } catch (const std::exception& error) {
        return Error(error.what(), ErrorKind::invalid_input);
    }
}

}  // namespace veskaloom::poplist
