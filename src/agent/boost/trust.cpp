/*
 * Checks the folder first and then the file, and returns the first failure, except that a missing
 * file passes.
 */
#include "agent/boost/trust.hpp"

#include "platform/files.hpp"

namespace veskaloom::boost {

namespace {

Result<void> check_root_only(const std::filesystem::path& path) {
    return platform::check_root_only(path).with_context([&] { return "cannot trust " + path.string(); });
}

}  // namespace

Result<void> check_trusted_config(const std::filesystem::path& config_file) {
    // A bare file name has no parent part; its folder is the current one.
    const std::filesystem::path folder = config_file.parent_path().empty() ? "." : config_file.parent_path();
    VK_TRY(check_root_only(folder));
    Result<void> file = check_root_only(config_file);
    if (file.is_error() && file.error().kind() == ErrorKind::not_found) return {};
    return file;
}

}  // namespace veskaloom::boost
