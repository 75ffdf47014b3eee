#pragma once
// Edits one key of a tunnel's [[tunnel]] block in the text of agent.toml, keeping every other
// byte of the text as it was.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace veskaloom::config {

// Sets `key` to the TOML string `value` in the first [[tunnel]] block whose id (a string,
// trimmed) is `tunnel_id`: a present value is replaced in place, keeping its spacing and
// comment; an absent key gets a new line after the block's last key. Without such a block a
// new one (id, then the key) follows the last [[tunnel]] block, or ends the file. Fails with
// the reader's error, or "the tunnels are not written as [[tunnel]] blocks".
Result<std::string> edit_tunnel_key(std::string_view text, std::uint64_t tunnel_id, std::string_view key,
                                    std::string_view value);

}  // namespace veskaloom::config
