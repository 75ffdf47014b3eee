/*
 * Reads JSON values from a Reader into C++ variables; on a mismatch the codec returns an error
 * placed at the offending token and leaves `out` as it was.
 */
#include "json/record.hpp"

namespace veskaloom::json {

// Takes all three number kinds, as 3, -3 and 3.5 arrive under different ones. Integers beyond 2^53
// may be rounded.
Result<void> NumberCodec::read(Reader& reader, double& out) const {
    const Token& token = reader.next();
    switch (token.kind) {
        case TokenKind::number: out = token.number; return {};
        case TokenKind::unsigned_integer: out = static_cast<double>(token.unsigned_value); return {};
        case TokenKind::signed_integer: out = static_cast<double>(token.signed_value); return {};
        default: return reader.invalid_type(token, expected());
    }
}

Result<void> BooleanCodec::read(Reader& reader, bool& out) const {
    const Token& token = reader.next();
    if (token.kind != TokenKind::boolean) return reader.invalid_type(token, expected());
    out = token.boolean;
    return {};
}

Result<void> StringCodec::read(Reader& reader, std::string& out) const {
    const Token& token = reader.next();
    if (token.kind != TokenKind::string) return reader.invalid_type(token, expected());
    // Copies, because the token stays in the reader's list.
    out = token.text;
    return {};
}

Result<void> ValueCodec::read(Reader& reader, Value& out) const {
    // On error VK_TRY returns before the assignment, so no partial tree reaches `out`.
    out = VK_TRY(read_value(reader));
    return {};
}

}  // namespace veskaloom::json
