/*
 * Filters and cuts the text first, then trims it, falling back to the default name.
 */
#include "agent/api/device_name.hpp"

#include "base/utf8.hpp"
#include "platform/device_name.hpp"

namespace veskaloom::api {

namespace {
constexpr std::size_t k_device_name_limit = 64;
}

std::string agent_device_name(std::string_view text) {
    const std::string kept = platform::clean_device_name(text, k_device_name_limit);
    // Trimming comes last because filtering can leave spaces at the ends.
    const std::string_view name = trim_white_space(kept);
    return std::string(name.empty() ? k_default_device_name : name);
}

}  // namespace veskaloom::api
