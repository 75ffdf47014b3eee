// Any text read as a JSON value yields a tree or an error; a tree that was read is written as
// text that reads back to the same tree, and writing that again gives the same text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace veskaloom;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = json::parse_value(text);
    if (!value) return 0;
    const std::string written = json::to_text(*value);
    auto again = json::parse_value(written);
    if (!again || *again != *value || json::to_text(*again) != written) std::abort();
    return 0;
}
