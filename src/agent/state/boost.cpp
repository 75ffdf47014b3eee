/*
 * Keeps two small files with opposite directions: the user's choice, and the status an engine
 * publishes. Reading the status always asks for the choice first and lets it overrule the file.
 * Read failures are not reported to the caller but fold into a default, "on" for the choice and
 * "starting" for the status, while write failures are returned.
 */
#include "agent/state/boost.hpp"

#include "platform/files.hpp"
#include "toml/record.hpp"

namespace veskaloom::state {

namespace {

constexpr std::size_t k_choice_cap = 4096;
// 262144 bytes. A larger status file fails to read and so shows as "starting".
constexpr std::size_t k_status_cap = 0x40000;

const toml::Record<Setting>& setting_record() {
    // Extra keys in the file are passed over, so they do not turn a saved "off" into a broken file
    // that reads as on.
    static const auto record = toml::Record<Setting>("Setting", toml::UnknownKeys::ignore)
                                   .required("on", &Setting::on, toml::boolean());
    return record;
}

std::filesystem::path choice_path(const platform::AgentPaths& paths) {
    return paths.state_dir / "boost.toml";
}

std::filesystem::path status_path(const platform::AgentPaths& paths) {
    return paths.state_dir / "boost" / "status.json";
}

}  // namespace

Result<void> save_boost_choice(const platform::AgentPaths& paths, bool on) {
    const std::string text = VK_TRY(toml::write(setting_record(), Setting{on}));
    return platform::write_file_atomically(choice_path(paths), as_bytes(text), 0600);
}

bool load_boost_choice(const platform::AgentPaths& paths) {
    auto text = platform::read_text_file_capped(choice_path(paths), k_choice_cap);
    if (!text) return true;
    auto setting = toml::read(*text, setting_record());
    // Only a file that parses and holds on = false gives false. A file without the key fails to
    // parse, and the first half of the test makes that true.
    return !setting || setting->on;
}

Result<void> write_boost_status(const BoostStatus& status, const platform::AgentPaths& paths) {
    const std::string text = serialize_boost_status(status);
    // Readable by other accounts but writable only by the owner, unlike the choice file, which is
    // 0600.
    return platform::write_file_atomically(status_path(paths), as_bytes(text), 0644);
}

BoostView read_boost_status(const platform::AgentPaths& paths) {
    BoostView view;
    view.on = load_boost_choice(paths);
    // With the choice off the status file is not even opened, so a leftover "on" from the engine
    // cannot show.
    if (!view.on) {
        view.state = "off";
        return view;
    }
    view.state = "starting";
    auto text = platform::read_text_file_capped(status_path(paths), k_status_cap);
    if (!text) return view;
    auto status = deserialize_boost_status(*text);
    // A file saying "off" or "waiting" also ends here, with none of its fields copied. Its error
    // or places would otherwise appear beside "starting".
    if (!status || (status->state != BoostState::on && status->state != BoostState::failed)) return view;
    view.state = boost_state_name(status->state);
    view.error = std::move(status->error);
    view.location = std::move(status->location);
    view.saved_ms = status->saved_ms;
    view.way = std::move(status->way);
    view.places = std::move(status->places);
    return view;
}

}  // namespace veskaloom::state
