#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "profiles/registry.hpp"

namespace veskaloom::profiles {

Registry build_registry_or_abort(std::span<const CatalogEntry> entries) {
    auto built = build_registry(entries);
    if (auto* error = std::get_if<ProfileLoadError>(&built)) {
        fmt::print(stderr, "embedded profiles failed validation that passed at build time: {}\n",
                   error->to_string());
        std::abort();
    }
    return std::get<Registry>(std::move(built));
}

const Registry& builtin_registry() {
    // A function-local static: the first caller builds, concurrent first callers wait.
    static const Registry registry = build_registry_or_abort(builtin_profile_texts());
    return registry;
}

}  // namespace veskaloom::profiles
