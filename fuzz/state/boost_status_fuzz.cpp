// Any text read as the boost engine's status.json yields a status or an error; a status that
// was read is written back into text that reads again to the same JSON.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/state/boost_status.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace veskaloom::state;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto status = deserialize_boost_status(text);
    if (!status) return 0;
    const std::string written = serialize_boost_status(*status);
    auto again = deserialize_boost_status(written);
    if (!again || serialize_boost_status(*again) != written) std::abort();
    return 0;
}
