/*
 * Stores a primary location id and an optional backup as Base64 text in a TOML file, and reads
 * them back. Loading runs in stages: capped read, UTF-8 check, TOML record, then decoding of each
 * id, and a failure at any stage gives no choice at all. Saving and clearing send their failures
 * through one helper that logs them and still returns them to the caller.
 */
#include "agent/state/locations.hpp"

#include <fmt/format.h>

#include "base/key_text.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/utf8.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "toml/record.hpp"

namespace veskaloom::state {

namespace {

// The runtime saves and clears the choice: those lines carry its target. A run that reads a broken
// file at start says so under log::k_chosen_target.
constexpr std::string_view k_log_target = log::k_runtime_target;
constexpr std::size_t k_cap = 4096;

// The file as plain text fields. The record checks only that they are strings; location_id checks
// that they decode to ids.
struct LocationsFile {
    std::string primary;
    std::optional<std::string> backup;
};

const toml::Record<LocationsFile>& locations_record() {
    static const auto record = toml::Record<LocationsFile>("LocationsFile", toml::UnknownKeys::ignore)
                                   .required("primary", &LocationsFile::primary, toml::string())
                                   .field("backup", &LocationsFile::backup, toml::string());
    return record;
}

std::filesystem::path locations_path(const platform::AgentPaths& paths) {
    return paths.state_dir / "locations.toml";
}

// Hands the result back unchanged, so save and clear can wrap their last step in it and log a
// failure exactly once.
Result<void> warn_unsaved(Result<void> result) {
    if (!result)
        VK_WARN(k_log_target,
                fmt::format("the chosen locations were not saved: {}", result.error().to_string()));
    return result;
}

// `key` serves only the error message, which names the field that did not decode.
Result<identity::Key32> location_id(const std::string& text, std::string_view key) {
    if (auto id = decode_key_base64(text)) return *id;
    return Error("`" + std::string(key) + "` is not a location id", ErrorKind::invalid_data);
}

}  // namespace

Result<ChosenLocations> deserialize_locations_file(std::string_view text) {
    const LocationsFile file = VK_TRY(toml::read(text, locations_record()));
    const auto primary = VK_TRY(location_id(file.primary, "primary"));
    ChosenLocations chosen{primary, std::nullopt};
    // A backup that is present but does not decode fails the whole file; the primary is not kept
    // on its own.
    if (file.backup) chosen.backup = VK_TRY(location_id(*file.backup, "backup"));
    return chosen;
}

std::optional<ChosenLocations> load_chosen_locations(const platform::AgentPaths& paths) {
    const auto path = locations_path(paths);
    auto bytes = platform::read_file_capped(path, k_cap);
    // Bytes that are not text are a failed read, like a missing file: no warning.
    if (!bytes || !is_valid_utf8(as_text(*bytes))) return std::nullopt;
    auto chosen = deserialize_locations_file(as_text(*bytes));
    if (!chosen) {
        VK_WARN(log::k_chosen_target,
                fmt::format("ignoring the chosen locations in {}: the file is broken", path.string()));
        return std::nullopt;
    }
    return chosen.release_value();
}

Result<void> save_chosen_locations(const platform::AgentPaths& paths, const ChosenLocations& chosen) {
    LocationsFile file{encode_key_base64(chosen.primary), std::nullopt};
    if (chosen.backup) file.backup = encode_key_base64(*chosen.backup);
    // The lambda collects the encoding error and the write error into one result, so warn_unsaved
    // covers both.
    return warn_unsaved([&]() -> Result<void> {
        const std::string text = VK_TRY(toml::write(locations_record(), file));
        return platform::write_file_atomically(locations_path(paths), as_bytes(text), 0600);
    }());
}

Result<void> clear_chosen_locations(const platform::AgentPaths& paths) {
    std::error_code error;
    // The overload with an error code reports failure without throwing. It leaves `error` clear
    // when the file does not exist, so clearing twice succeeds both times.
    std::filesystem::remove(locations_path(paths), error);
    if (error) return warn_unsaved(platform::os_error(error));
    VK_INFO(k_log_target, "locations are picked automatically again");
    return {};
}

}  // namespace veskaloom::state
