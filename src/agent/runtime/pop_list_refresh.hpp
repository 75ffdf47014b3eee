#pragma once
// Where the runtime asks for a newer PoP list: the configured URLs, then each PoP's own list
// service.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/poplist/pop_list_file.hpp"

namespace veskaloom::runtime {

inline constexpr std::string_view k_pop_list_service_path = "/v1/poplist";
inline constexpr std::size_t k_max_pop_host_text = 260;

// The configured URLs in order, then "https://{host}/v1/poplist" for each PoP of the list in use
// whose host text (its entry's spare text) is 1 to 260 ASCII letters, digits, '-', '.' and ':'.
std::vector<std::string> pop_list_urls(std::span<const std::string> configured,
                                       const poplist::PopList* in_use);

}  // namespace veskaloom::runtime
