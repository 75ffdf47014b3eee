/*
 * Builds one registry from the embedded profile texts on first use and shares it process-wide,
 * ending the process if they fail validation.
 */
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "profiles/registry.hpp"

namespace veskaloom::profiles {

Registry build_registry_or_abort(std::span<const CatalogEntry> entries) {
    LoadResult<Registry> built = build_registry(entries);
    if (built.is_error()) {
        fmt::print(stderr, "embedded profiles failed validation that passed at build time: {}\n",
                   built.error().to_string());
        // builtin_registry returns a plain reference, so a failed build has no way to reach its
        // callers.
        std::abort();
    }
    return built.release_value();
}

const Registry& builtin_registry() {
    // A function-local static: the first caller builds, concurrent first callers wait.
    static const Registry registry = build_registry_or_abort(builtin_profile_texts());
    // The reference stays valid until static objects are destroyed at exit.
    return registry;
}

}  // namespace veskaloom::profiles
