/*
 * Stores a signed PoP list as a small TOML record and reads it back. Loading is a chain of capped
 * read, UTF-8 check, TOML parse, decoding and signature check; a failure at any step gives
 * nothing, so the caller sees a verified list or none. Saving writes the signed form the list came
 * with, not a new encoding of the parsed entries, because the signature covers exactly those
 * bytes.
 */
#include "agent/poplist/pop_cache.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/utf8.hpp"
#include "platform/access.hpp"
#include "platform/files.hpp"
#include "toml/record.hpp"

namespace veskaloom::poplist {

namespace {

constexpr std::string_view k_log_target = log::k_poplist_target;

struct CacheFile {
    u64 serial = 0;  // informational: the reader takes the serial from the verified body
    u64 fetched_at = 0;
    std::string signed_text;
};

// Reading and writing share this one record, so the key names cannot drift apart. It is built on
// first use, and the static makes that safe across threads.
const toml::Record<CacheFile>& cache_record() {
    static const auto record = toml::Record<CacheFile>("CacheFile", toml::UnknownKeys::ignore)
                                   .required("serial", &CacheFile::serial, toml::integer<u64>())
                                   .required("fetched_at", &CacheFile::fetched_at, toml::integer<u64>())
                                   .required("signed", &CacheFile::signed_text, toml::string());
    return record;
}

}  // namespace

std::optional<CachedPopList> load_pop_cache(const std::filesystem::path& state_dir,
                                            std::span<const Ed25519PublicKey> trusted_keys) {
    const std::filesystem::path path = state_dir / pop_cache_name;
    Result<ByteBuffer> bytes = platform::read_file_capped(path, pop_list_file_cap);
    if (!bytes || !is_valid_utf8(as_text(*bytes))) return std::nullopt;
    Result<CacheFile> file = toml::read(as_text(*bytes), cache_record());
    if (!file) return std::nullopt;
    Outcome<SignedPopList, PopListError> signed_list = decode_signed_pop_list(file->signed_text);
    if (!signed_list) return std::nullopt;
    Outcome<PopList, PopListError> list = verify_pop_list(*signed_list, trusted_keys);
    if (!list) {
        VK_WARN(k_log_target,
                fmt::format("ignoring cached PoP list {}: {}", path.string(), list.error().text()));
        return std::nullopt;
    }
    return CachedPopList{LoadedPopList{std::move(*list), path.string(), std::move(*signed_list), {}},
                         file->fetched_at};
}

Result<void> save_pop_cache(const std::filesystem::path& state_dir, const LoadedPopList& loaded,
                            u64 now_unix_s) {
    // Without its signed form a list could not pass the signature check when loaded.
    if (!loaded.signed_list) return {};
    VK_TRY(platform::ensure_private_dir(state_dir));
    // The time given here comes back as fetched_at, so saving the same list again renews its age
    // even though the serial is unchanged.
    const CacheFile file{loaded.list.serial, now_unix_s, encode_signed_pop_list(*loaded.signed_list)};
    const std::string text = VK_TRY(toml::write(cache_record(), file));
    return platform::write_file_atomically(state_dir / pop_cache_name, as_bytes(text), 0);
}

}  // namespace veskaloom::poplist
