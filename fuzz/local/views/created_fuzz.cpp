// Any body read as the control plane's answer to an uploaded bug report yields a report id or
// an error. An id that was read stands in the body as a plain decimal integer (the object's
// `id`, or the array's one element), and that integer alone reads back to the same id.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/local/views/bug_report_parts.hpp"
#include "json/input.hpp"

using namespace veskaloom;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto id = local::views::read_created(body);
    if (!id) return 0;
    const std::string alone = "[" + std::to_string(*id) + "]";
    check(local::views::read_created(alone).value() == *id);
    // A key repeated among the unknown ones is passed over by the answer's reader only.
    const auto value = json::parse_value(body);
    if (!value) return 0;
    check(value->is_array() ? value->size() == 1 : value->is_object());
    const json::Value& held = value->is_array() ? value->at(0) : value->at("id");
    check(held.is_number_unsigned() && held.get<u64>() == *id);
    return 0;
}
