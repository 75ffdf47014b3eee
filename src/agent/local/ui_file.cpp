/*
 * Formats, reads and stores the small JSON file that holds the app token. Reading goes through one
 * record, and a stored token is reused only after its format number and spelling pass a check;
 * otherwise a new one is made. Writing prepares the folder first and then replaces the file in one
 * step.
 */
#include "agent/local/ui_file.hpp"

#include "agent/local/tickets.hpp"
#include "json/record.hpp"
#include "platform/access.hpp"
#include "platform/files.hpp"

namespace veskaloom::local {

namespace {

// A few times the size of any file this module writes.
constexpr std::size_t k_ui_file_cap = 4096;

const json::Record<UiFile>& ui_file_record() {
    static const auto record = json::Record<UiFile>("UiFile")
                                   .required("format", &UiFile::format, json::unsigned_integer<u32>())
                                   .required("token", &UiFile::token, json::string())
                                   .nullable("port", &UiFile::port, json::unsigned_integer<u16>())
                                   .nullable("pid", &UiFile::pid, json::unsigned_integer<u32>());
    return record;
}

// The compact text of one member's value.
template <json::Codec C>
std::string value_text(const C& codec, const typename C::value_type& value) {
    std::string text;
    json::write_text(codec, value, text);
    return text;
}

}  // namespace

std::filesystem::path ui_file_path(const platform::AgentPaths& paths) {
    return paths.state_dir / k_ui_file_name;
}

// The line breaks and indents are written by hand because the JSON writer gives compact text. The
// values still go through codecs, which quote the token and turn an absent port or pid into null.
// The key names must match those in ui_file_record, or the file cannot be read back.
std::string format_ui_file(const UiFile& file) {
    const auto port = json::optional_of(json::unsigned_integer<u16>());
    const auto pid = json::optional_of(json::unsigned_integer<u32>());
    return "{\n  \"format\": " + value_text(json::unsigned_integer<u32>(), file.format) +
           ",\n  \"token\": " + value_text(json::string(), file.token) +
           ",\n  \"port\": " + value_text(port, file.port) + ",\n  \"pid\": " + value_text(pid, file.pid) +
           "\n}";
}

Result<UiFile> read_ui_file(std::string_view text) { return json::read_text(text, ui_file_record()); }

std::optional<std::string> stored_ui_token(std::string_view text) {
    Result<UiFile> file = read_ui_file(text);
    if (!file || file->format != k_ui_file_format || !is_secret_text(file->token)) return std::nullopt;
    return std::move(file->token);
}
std::optional<std::string> load_or_create_ui_token(const platform::AgentPaths& paths, RandomSource& random) {
    // A failed read and a rejected token both fall through to a new secret. That secret is only
    // returned, so it lasts beyond this run only once write_local_ui_file has stored it.
    if (Result<ByteBuffer> bytes = platform::read_file_capped(ui_file_path(paths), k_ui_file_cap))
        if (std::optional<std::string> stored = stored_ui_token(as_text(*bytes))) return stored;
    return new_secret_text(random);
}

Result<void> write_local_ui_file(const platform::AgentPaths& paths, const UiFile& file) {
    // The folder steps come before the write, so an error in either returns before the token
    // reaches the disk.
    VK_TRY(platform::ensure_private_dir(paths.state_dir));
    VK_TRY(platform::check_secret_folder(paths.state_dir));
    const std::filesystem::path path = ui_file_path(paths);
    const std::string text = format_ui_file(file);
    return platform::write_file_atomically(path, as_bytes(text), 0600).with_context([&] {
        return "cannot write " + path.string();
    });
}

}  // namespace veskaloom::local
