#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "profiles/registry.hpp"

namespace veskaloom::profiles {

const Registry& builtin_registry() {
    // A function-local static: the first caller builds, concurrent first callers wait.
    static const Registry registry = [] {
        auto built = build_registry(builtin_profile_texts());
        if (auto* error = std::get_if<ProfileLoadError>(&built)) {
            fmt::print(stderr, "embedded profiles failed validation that passed at build time: {}\n",
                       error->to_string());
            std::abort();
        }
        return std::get<Registry>(std::move(built));
    }();
    return registry;
}

}  // namespace veskaloom::profiles
