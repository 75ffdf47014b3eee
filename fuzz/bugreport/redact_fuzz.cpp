// Texts and JSON values that go into a bug report, with the user names taken out of their
// paths. Redacting twice changes nothing more than once, well-formed text stays well-formed,
// every marker is followed by its separators and "(user)", and a value keeps its shape and
// member names.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/bugreport/redact.hpp"
#include "base/utf8.hpp"
#include "json/input.hpp"

namespace {

using namespace veskaloom;

void check_markers(std::string_view redacted) {
    for (const std::string_view marker : {"\\Users\\", "/home/", "/Users/"}) {
        for (std::size_t at = redacted.find(marker); at != std::string_view::npos;
             at = redacted.find(marker, at + 1)) {
            std::string_view rest = redacted.substr(at + marker.size());
            while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
            if (!rest.starts_with("(user)")) std::abort();
        }
    }
}

void same_shape(const json::Value& before, const json::Value& after) {
    if (before.type() != after.type()) std::abort();
    if (before.is_object()) {
        if (before.size() != after.size()) std::abort();
        for (auto member = before.begin(); member != before.end(); ++member) {
            const auto found = after.find(member.key());
            if (found == after.end()) std::abort();
            same_shape(member.value(), *found);
        }
    } else if (before.is_array()) {
        if (before.size() != after.size()) std::abort();
        for (std::size_t i = 0; i < before.size(); ++i) same_shape(before[i], after[i]);
    } else if (!before.is_string() && before != after) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string once = bugreport::redact_user_paths(text);
    if (bugreport::redact_user_paths(once) != once) std::abort();
    if (is_valid_utf8(text) && !is_valid_utf8(once)) std::abort();
    check_markers(once);
    if (Result<json::Value> value = json::parse_value(text))
        same_shape(*value, bugreport::redact_json_strings(*value));
    return 0;
}
