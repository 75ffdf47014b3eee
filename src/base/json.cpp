/*
 * Parses JSON while a callback watches for repeated keys, which the library itself would accept.
 */
#include "base/json.hpp"

#include <set>
#include <string>
#include <vector>

namespace veskaloom {

Result<nlohmann::json> parse_json(std::string_view text) {
    // The keys seen so far in each object being read, innermost last.
    std::vector<std::set<std::string>> open_objects;
    std::string duplicate;
    auto check_keys = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using Event = nlohmann::json::parse_event_t;
        if (event == Event::object_start) {
            // Each object gets its own set, so {"a":{"a":1}} passes while {"a":1,"a":2} is
            // refused.
            open_objects.emplace_back();
        } else if (event == Event::object_end) {
            open_objects.pop_back();
        } else if (event == Event::key && duplicate.empty() &&
                   !open_objects.back().insert(parsed.get<std::string>()).second) {
            // Only the first duplicate is kept, and parsing goes on; a syntax error later in the
            // text throws and is reported instead.
            duplicate = parsed.get<std::string>();
        }
        // True tells the parser to keep the value.
        return true;
    };
    try {
        nlohmann::json document = nlohmann::json::parse(text, check_keys);
        if (!duplicate.empty()) return Error("duplicate field `" + duplicate + "`", ErrorKind::invalid_data);
        return document;
    } catch (const nlohmann::json::exception& error) {
        return Error(error.what(), ErrorKind::invalid_data);
    }
}

}  // namespace veskaloom
