// Any text read as local-ui.json yields a file or an error. A file that was read agrees with the
// generic reading of the same text: an object whose format and token are the file's and whose
// port and pid are missing or null exactly when the file's are absent, else equal; or an array of
// exactly those four values.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "agent/local/ui_file.hpp"
#include "json/input.hpp"

using namespace veskaloom;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

template <typename T>
void check_optional(const json::Value& value, const std::optional<T>& read) {
    if (value.is_null()) {
        check(!read);
        return;
    }
    check(read && value.is_number_unsigned() && value.get<u64>() == *read);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto file = local::read_ui_file(text);
    if (!file) return 0;
    // A key repeated among the unknown ones is passed over by the file's reader only.
    const auto value = json::parse_value(text);
    if (!value) return 0;
    if (value->is_array()) {
        check(value->size() == 4);
        check(value->at(0) == file->format && value->at(1) == file->token);
        check_optional(value->at(2), file->port);
        check_optional(value->at(3), file->pid);
        return 0;
    }
    check(value->is_object());
    check(value->at("format") == file->format && value->at("token") == file->token);
    check_optional(value->value("port", json::Value()), file->port);
    check_optional(value->value("pid", json::Value()), file->pid);
    return 0;
}
