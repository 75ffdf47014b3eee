// The PoP list body parser over arbitrary bytes: it must refuse or read, never read outside
// the input; what it reads must survive its own validation again.

#include <cstddef>
#include <cstdint>

#include "agent/poplist/pop_list.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace veskaloom::poplist;
    auto parsed = parse_pop_list({data, size});
    if (parsed && !validate_pop_entries(parsed->entries)) __builtin_trap();
    return 0;
}
