// The Base64 signed text over arbitrary text: a text that decodes must encode back to its
// trimmed self, since only the canonical form is accepted.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/poplist/pop_list.hpp"
#include "base/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace veskaloom;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto decoded = poplist::decode_signed_pop_list(text);
    if (decoded && poplist::encode_signed_pop_list(*decoded) != trim_white_space(text)) __builtin_trap();
    return 0;
}
