/*
 * Loads profile texts into a registry sorted by id and answers lookups on it. One text goes
 * through the schema check, the full read and validation in parse_profile; build_registry repeats
 * this over the catalogue, then sorts the profiles and refuses a repeated id. The binary search in
 * find_profile depends on that sort. Failures travel as a ProfileLoadError, whose kind decides
 * which of its other members are filled and how to_string words it.
 */
#include "profiles/registry.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "profiles/reader.hpp"

namespace veskaloom::profiles {

std::string ProfileLoadError::to_string() const {
    switch (kind) {
        case Kind::toml: return fmt::format("{}: {}", file, reader_message);
        case Kind::invalid_profile: {
            std::string text = fmt::format("{}: invalid profile", file);
            for (const ProfileError& error : errors)
                fmt::format_to(std::back_inserter(text), "\n  - {}", error.message);
            return text;
        }
        case Kind::duplicate_id: return fmt::format("profile id `{}` appears more than once", id);
    }
    // Each enumerator returns inside the switch, so this serves only a kind outside the
    // enumeration.
    return {};
}

namespace {

ProfileLoadError toml_error(std::string_view file, const Error& error) {
    return {
        .kind = ProfileLoadError::Kind::toml, .file = std::string(file), .reader_message = error.to_string()};
}

ProfileLoadError invalid_profile(std::string_view file, std::vector<ProfileError> errors) {
    return {.kind = ProfileLoadError::Kind::invalid_profile,
            .file = std::string(file),
            .errors = std::move(errors)};
}

}  // namespace

LoadResult<Profile> parse_profile(std::string_view file, std::string_view text,
                                  std::optional<std::string_view> expected_id) {
    // The text is read twice because the full read refuses unknown keys: a document of a later
    // schema would otherwise be blamed for a new key instead of its number.
    auto schema_only = read_schema_only(text);
    if (!schema_only) return toml_error(file, schema_only.error());
    if (const auto schema = schema_only->schema; schema && *schema != k_highest_schema)
        return invalid_profile(file, {unsupported_schema_error(*schema)});

    auto profile = read_profile_toml(text);
    if (!profile) return toml_error(file, profile.error());

    std::vector<ProfileError> errors = validate_profile(*profile);
    // Placed at the front so the wrong id heads the report, before faults in the content. Without
    // an expected id the comparison is skipped.
    if (expected_id && *expected_id != profile->id)
        errors.insert(errors.begin(), id_not_file_name_error(profile->id, *expected_id));
    if (!errors.empty()) return invalid_profile(file, std::move(errors));
    return profile.release_value();
}

LoadResult<Registry> build_registry(std::span<const CatalogEntry> entries) {
    std::vector<Profile> profiles;
    profiles.reserve(entries.size());
    for (const CatalogEntry& entry : entries) {
        // The stem serves twice, as the file name in messages and as the id the profile must
        // carry.
        Profile profile = VK_TRY(parse_profile(fmt::format("{}.toml", entry.stem), entry.text, entry.stem));
        profiles.push_back(std::move(profile));
    }
    // std::string compares as unsigned bytes, the order lookups search in.
    std::stable_sort(profiles.begin(), profiles.end(),
                     [](const Profile& a, const Profile& b) { return a.id < b.id; });
    // Sorting has put equal ids side by side, so comparing neighbours finds a repeat. As each id
    // equals its stem by now, a repeat means two entries share a stem.
    const auto twin = std::adjacent_find(profiles.begin(), profiles.end(),
                                         [](const Profile& a, const Profile& b) { return a.id == b.id; });
    if (twin != profiles.end())
        return ProfileLoadError{.kind = ProfileLoadError::Kind::duplicate_id, .id = twin->id};
    return Registry(std::move(profiles));
}

// The result points into the registry's own storage, so it must not outlive the registry. A null
// result means the id is unknown.
const Profile* find_profile(const Registry& registry, std::string_view id) {
    const auto profiles = registry.profiles();
    const auto it = std::lower_bound(profiles.begin(), profiles.end(), id,
                                     [](const Profile& p, std::string_view wanted) { return p.id < wanted; });
    // lower_bound gives the first id not below the wanted one, which may be a different id: among
    // "a" and "c", a search for "b" lands on "c".
    if (it == profiles.end() || it->id != id) return nullptr;
    return &*it;
}

const Port* find_profile_port(const Profile& profile, u16 port, Transport transport) {
    if (port == 0) return nullptr;
    for (const Port& entry : profile.ports) {
        if (entry.transport != transport || entry.port == 0) continue;
        // Computed in 32 bits so the end cannot wrap: 65535 with count 2 ends at 65536, not 0. A
        // count of 0 is treated as 1.
        const u32 last = u32{entry.port} + std::max<u32>(entry.count, 1) - 1;
        if (port >= entry.port && port <= last) return &entry;
    }
    return nullptr;
}

}  // namespace veskaloom::profiles
