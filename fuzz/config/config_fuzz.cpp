// Any text given to the config reader yields a Config or an error: no crash, no hang.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto config = veskaloom::config::parse_config(text, "agent.toml");
    if (config.has_value()) {
        // A config that was handed out is whole and valid.
        if (veskaloom::config::validate_config(*config).is_error()) std::abort();
    } else if (config.error().to_string().empty()) {
        std::abort();
    }
    return 0;
}
