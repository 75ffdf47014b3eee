#pragma once
// The built-in profile texts, compiled into the program from catalog/<id>.toml after the
// build has checked them with the same reading and validation the registry runs.

#include <span>
#include <string_view>

namespace veskaloom::profiles {

struct CatalogEntry {
    std::string_view stem;  // the file name without ".toml", equal to the profile's id
    std::string_view text;
};

// In ascending order of stem; unchanged for the life of the process.
std::span<const CatalogEntry> builtin_profile_texts();

}  // namespace veskaloom::profiles
