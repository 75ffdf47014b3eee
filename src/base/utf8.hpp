#pragma once
// UTF-8 well-formedness, for text that arrives from files and peers.

#include <cstddef>
#include <string>
#include <string_view>

namespace veskaloom {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool is_valid_utf8(std::string_view text);

// At the start of non-empty `text`: the length of a well-formed character (1 to 4 bytes), or
// the negated length of the maximal ill-formed subsequence there, which lossy conversion
// replaces by one U+FFFD.
int utf8_next(std::string_view text);

// The bytes as UTF-8 text, each maximal ill-formed subsequence replaced by U+FFFD; for
// showing text that may be cut or damaged (log tails) without failing.
std::string utf8_lossy(std::string_view bytes);

// The text without Unicode white space (the White_Space property) at either end.
std::string_view trim_white_space(std::string_view text);

// The first `limit` characters (Unicode scalar values) of valid UTF-8 text; all of it when it
// is shorter.
std::string_view first_characters(std::string_view text, std::size_t limit);

}  // namespace veskaloom
