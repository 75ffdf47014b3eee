/*
 * Takes over an agent's files in two passes, so that a bad source is found before the target
 * changes. Existence checks on both identity keys decide whether there is anything to do; then
 * every listed file is read into memory and the configuration is parsed, and only after that are
 * the files written. The contents are matched to the file list by index.
 */
#include "agent/service/pairing.hpp"

#include <string>
#include <vector>

#include "agent/config/config.hpp"
#include "platform/files.hpp"

namespace veskaloom::service {

namespace fs = std::filesystem;

namespace {

// Looks at the entry itself and not at what a link points to, so a dangling link counts as
// existing.
bool exists_here(const fs::path& path) {
    std::error_code ignored;
    return fs::exists(fs::symlink_status(path, ignored));
}

struct PairingFile {
    fs::path from;
    fs::path to;
    u32 mode;
};

// The order matters: the configuration must be first because the caller parses contents.front(),
// and identity.key must be last because its presence in the target makes later calls return false.
// If writing tunnels.toml fails, the key is not there yet and a new call starts over.
std::vector<PairingFile> pairing_files(const platform::AgentPaths& source,
                                       const platform::AgentPaths& target) {
    std::vector<PairingFile> files{{source.config_file, target.config_file, 0640}};
    for (const char* name : {"claim.toml", "pops.toml", "tunnels.toml", "identity.key"})
        files.push_back({source.state_dir / name, target.state_dir / name, 0600});
    return files;
}

// The file's bytes, or nothing when it is missing.
Result<std::optional<ByteBuffer>> read_source(const fs::path& path,
                                              std::span<const platform::UserId> owners) {
    Result<ByteBuffer> bytes = platform::read_file_owned_by(path, owners, k_pairing_file_cap);
    if (bytes) return std::optional<ByteBuffer>(bytes.release_value());
    if (bytes.error().kind() == ErrorKind::not_found) return std::optional<ByteBuffer>();
    return bytes.release_error().context("cannot read " + path.string());
}

}  // namespace

Result<bool> carry_pairing_over(const platform::AgentPaths& source, const platform::AgentPaths& target,
                                std::span<const platform::UserId> owners) {
    if (exists_here(target.state_dir / "identity.key") || !exists_here(source.state_dir / "identity.key"))
        return false;
    const std::vector<PairingFile> files = pairing_files(source, target);
    std::vector<std::optional<ByteBuffer>> contents;
    // A read error returns here, before the first write. A missing file still adds an empty entry,
    // which keeps contents[i] in step with files[i].
    for (const PairingFile& file : files) contents.push_back(VK_TRY(read_source(file.from, owners)));
    // A configuration the service could not start with is not carried over.
    if (const std::optional<ByteBuffer>& config = contents.front())
        VK_TRY(config::parse_config(as_text(*config), source.config_file.string()));

    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!contents[i]) continue;
        VK_TRY(platform::write_file_atomically(files[i].to, *contents[i], files[i].mode)
                   .context("cannot write " + files[i].to.string()));
    }
    return true;
}

}  // namespace veskaloom::service
