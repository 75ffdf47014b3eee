#pragma once
// The catalogue of game profiles: read, validated and sorted by id once, then shared
// read-only for the life of the process. Lookups neither allocate nor lock, so the data
// path may use them per connection.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.hpp"
#include "profiles/catalog.hpp"
#include "profiles/profile.hpp"
#include "profiles/validation.hpp"

namespace veskaloom::profiles {

// Why a profile text, or the whole catalogue, failed to load.
struct ProfileLoadError {
    enum class Kind : std::uint8_t { toml, invalid_profile, duplicate_id };

    Kind kind;
    std::string file = {};                  // "<stem>.toml" (toml, invalid_profile)
    std::string reader_message = {};        // the TOML reader's error (toml)
    std::vector<ProfileError> errors = {};  // never empty (invalid_profile)
    std::string id = {};                    // duplicate_id

    std::string to_string() const;
};

template <typename T>
using LoadResult = Outcome<T, ProfileLoadError>;

// Profiles sorted by id, each id once; only build_registry makes one.
class Registry {
public:
    std::span<const Profile> profiles() const { return profiles_; }

private:
    explicit Registry(std::vector<Profile> sorted) : profiles_(std::move(sorted)) {}
    friend LoadResult<Registry> build_registry(std::span<const CatalogEntry> entries);

    std::vector<Profile> profiles_;
};

// Reads, checks the schema number, validates and compares the id with the expected one
// (the file stem); `file` names the text in the error.
LoadResult<Profile> parse_profile(std::string_view file, std::string_view text,
                                  std::optional<std::string_view> expected_id);

// Stops at the first entry that fails; the entries after it are not read.
LoadResult<Registry> build_registry(std::span<const CatalogEntry> entries);

// build_registry for texts that the build has already checked: a failure is a program fault,
// and the process ends with "embedded profiles failed validation that passed at build time: "
// and the report.
Registry build_registry_or_abort(std::span<const CatalogEntry> entries);

// The process-wide registry of the built-in catalogue, built by the first caller from any
// thread. The build checks the same texts, so a failure here is a program fault: the
// process ends with the report.
const Registry& builtin_registry();

// Exact, byte-for-byte id lookup.
const Profile* find_profile(const Registry& registry, std::string_view id);

// The first entry of that transport whose range holds the port; port 0 never matches.
const Port* find_profile_port(const Profile& profile, u16 port, Transport transport);

}  // namespace veskaloom::profiles
