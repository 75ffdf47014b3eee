#include "agent/local/ui_file.hpp"

#include <nlohmann/json.hpp>

#include "agent/local/tickets.hpp"
#include "base/json.hpp"
#include "platform/access.hpp"
#include "platform/files.hpp"

namespace veskaloom::local {

namespace {

// A few times the size of any file this module writes.
constexpr std::size_t k_ui_file_cap = 4096;

template <typename T>
nlohmann::ordered_json number_or_null(const std::optional<T>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

template <typename T>
bool is_number_or_null(const nlohmann::json& document, const char* key) {
    const auto member = document.find(key);
    if (member == document.end()) return true;
    if (member->is_null()) return true;
    if (!member->is_number_unsigned()) return false;
    return member->get<u64>() <= std::numeric_limits<T>::max();
}

}  // namespace

std::filesystem::path ui_file_path(const platform::AgentPaths& paths) {
    return paths.state_dir / k_ui_file_name;
}

std::string format_ui_file(const UiFile& file) {
    nlohmann::ordered_json document;
    document["format"] = file.format;
    document["token"] = file.token;
    document["port"] = number_or_null(file.port);
    document["pid"] = number_or_null(file.pid);
    return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::string> stored_ui_token(std::string_view text) {
    Result<nlohmann::json> document = parse_json(text);
    if (!document || !document->is_object()) return std::nullopt;
    const auto format = document->find("format");
    const auto token = document->find("token");
    if (format == document->end() || !format->is_number_unsigned() || format->get<u64>() != k_ui_file_format)
        return std::nullopt;
    if (token == document->end() || !token->is_string()) return std::nullopt;
    if (!is_number_or_null<u16>(*document, "port") || !is_number_or_null<u32>(*document, "pid"))
        return std::nullopt;
    std::string stored = token->get<std::string>();
    if (!is_secret_text(stored)) return std::nullopt;
    return stored;
}

std::optional<std::string> load_or_create_ui_token(const platform::AgentPaths& paths, RandomSource& random) {
    if (Result<ByteBuffer> bytes = platform::read_file_capped(ui_file_path(paths), k_ui_file_cap))
        if (std::optional<std::string> stored = stored_ui_token(as_text(*bytes))) return stored;
    return new_secret_text(random);
}

Result<void> write_local_ui_file(const platform::AgentPaths& paths, const UiFile& file) {
    VK_TRY(platform::ensure_private_dir(paths.state_dir));
    VK_TRY(platform::check_secret_folder(paths.state_dir));
    const std::filesystem::path path = ui_file_path(paths);
    const std::string text = format_ui_file(file);
    return platform::write_file_atomically(path, as_bytes(text), 0600).with_context([&] {
        return "cannot write " + path.string();
    });
}

}  // namespace veskaloom::local
