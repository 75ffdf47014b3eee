#pragma once
// A PoP list from a file, the cache or a download, in any of its three forms: the Base64 signed
// text, the raw signed bytes beginning "GSPL", or the unsigned JSON form that only tests may use.

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/poplist/pop_list.hpp"
#include "base/bytes.hpp"
#include "base/result.hpp"

namespace veskaloom::poplist {

// The largest list file or cache that is read.
inline constexpr std::size_t pop_list_file_cap = 4 << 20;

// The most PoPs the unsigned form may hold, and its largest PoP id.
inline constexpr std::size_t unsigned_pop_limit = 1024;
inline constexpr u16 unsigned_max_pop_id = 32767;

struct LoadedPopList {
    PopList list;
    std::string source;                        // a path or URL, for messages and the status
    std::optional<SignedPopList> signed_list;  // what was verified; absent for an unsigned list
    std::map<u16, u16> ports;                  // PoP id to UDP port, only from the unsigned form
};

// The file's bytes, read from a regular file only and never more than the cap plus one byte
// (a FIFO or a growing file cannot make it read more): "PoP list <path> is too large" above
// the cap, "cannot read PoP list <path>: <cause>" for every other failure.
Result<ByteBuffer> read_pop_list_file(const std::filesystem::path& path);

// Recognises the form and reads the list; `label` names its source in the messages and becomes
// the result's `source`. The unsigned JSON form is refused unless `allow_unsigned`.
Result<LoadedPopList> decode_pop_list(ByteView data, std::string_view label,
                                      std::span<const Ed25519PublicKey> trusted_keys, bool allow_unsigned);

}  // namespace veskaloom::poplist
