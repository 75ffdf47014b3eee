#pragma once
// Reading profile documents through the shared TOML record mapper. A read yields the whole
// record or the first fault, with its line and column; the rules of the schema beyond types
// are validation's.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "profiles/profile.hpp"

namespace veskaloom::profiles {

// The schema number alone; every other key is passed over, so that a document of another
// schema is refused for its number before its keys are judged by the rules of schema 1.
struct SchemaOnly {
    std::optional<std::int64_t> schema;
};

Result<SchemaOnly> read_schema_only(std::string_view text);

Result<Profile> read_profile_toml(std::string_view text);

}  // namespace veskaloom::profiles
