// The in-place edit of agent.toml on any text: no crash, no hang, and an edit of a text that
// held no tunnel of that id yields TOML in which the new block carries the value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/config/edit.hpp"
#include "toml/reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string value = "host\"\n= [x]\\:1";
    auto edited = veskaloom::config::edit_tunnel_key(text, 7, "local", value);
    if (edited.is_error()) return 0;
    const auto original = veskaloom::toml::parse(text);
    if (original.has_value() && original->get("tunnel") == nullptr) {
        const auto reread = veskaloom::toml::parse(*edited);
        if (reread.is_error()) std::abort();
        const auto* tunnels = reread->get_as<::toml::array>("tunnel");
        if (tunnels == nullptr || tunnels->size() != 1) std::abort();
        if ((*tunnels)[0].as_table()->get_as<std::string>("local")->get() != value) std::abort();
    }
    return 0;
}
