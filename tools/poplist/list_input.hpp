#pragma once
// The list tool's input: a PoP list written as JSON, with every field the body can carry.
//
//     {"serial": 7, "second_header_value": 0, "note": "",
//      "pops": [{"id": 1, "state": "active", "key": "<base64 of 32 bytes>",
//                "name": "Frankfurt 1", "region": "eu", "spare": "", "site": "fra",
//                "ipv4": ["203.0.113.10"], "ipv6": ["2001:db8::10"],
//                "routed": [{"value": 0, "addr": "203.0.113.0"}], "port": 7844}]}
//
// Only `serial` and, per PoP, `id` and `key` are required; `port` only reaches the unsigned
// form, the signed body has no place for it.

#include <map>
#include <string>
#include <string_view>

#include "agent/poplist/pop_list.hpp"
#include "base/result.hpp"

namespace veskaloom::poplist {

struct ListSpec {
    PopList list;
    std::string note;
    std::map<u16, u16> ports;
};

Result<ListSpec> read_list_spec(std::string_view json_text);

}  // namespace veskaloom::poplist
