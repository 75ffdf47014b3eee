#include "profiles/java_handshake.hpp"

#include <algorithm>

#include "base/utf8.hpp"

namespace veskaloom::profiles {

namespace {

using Kind = JavaHandshakeError::Kind;

// The largest frame the fields can fill: four five-byte VarInts, a 765-byte address and
// the port; the smallest: four one-byte VarInts, an empty address and the port.
constexpr std::size_t k_max_frame = 787;
constexpr std::size_t k_min_frame = 6;
constexpr std::size_t k_max_address_bytes = 765;
constexpr std::size_t k_max_address_units = 255;
constexpr std::size_t k_frame_length_bytes = 3;

// Reads fields from the frame window: the bytes after the length prefix, cut to the
// frame length. Running off its end means more bytes are due, unless the whole frame
// has arrived, in which case the frame itself is too short for its fields.
class FrameReader {
public:
    FrameReader(ByteView input, std::size_t frame_length)
        : window_(input.first(std::min(input.size(), frame_length))),
          frame_length_(frame_length),
          complete_(input.size() >= frame_length) {}

    // A VarInt of at most five bytes, the fifth holding four value bits.
    std::optional<std::int32_t> var_int() {
        u32 value = 0;
        for (unsigned i = 0; i < 5; ++i) {
            if (pos_ == window_.size()) return fail(Failure::ran_out);
            const u8 byte = window_[pos_++];
            if (i == 4 && byte > 0x0f) return fail(Failure::too_long);
            value |= u32{static_cast<u8>(byte & 0x7f)} << (7 * i);
            if ((byte & 0x80) == 0) break;
        }
        return static_cast<std::int32_t>(value);
    }

    std::optional<ByteView> bytes(std::size_t count) {
        if (window_.size() - pos_ < count) return fail(Failure::ran_out);
        const ByteView taken = window_.subspan(pos_, count);
        pos_ += count;
        return taken;
    }

    // Whether the fields read so far fill the frame exactly, whether or not all of it arrived.
    bool at_frame_end() const { return pos_ == frame_length_; }

    // The outcome of the last failed read of the field named by `label`.
    JavaHandshakeOutcome failure(std::string_view label) const {
        if (failure_ == Failure::too_long) return JavaHandshakeError{Kind::var_int_too_long, label};
        if (complete_) return JavaHandshakeError{Kind::frame_truncated};
        return NeedMoreBytes{};
    }

private:
    enum class Failure { ran_out, too_long };

    std::nullopt_t fail(Failure failure) {
        failure_ = failure;
        return std::nullopt;
    }

    ByteView window_;
    std::size_t frame_length_;
    bool complete_;
    std::size_t pos_ = 0;
    Failure failure_ = Failure::ran_out;
};

// UTF-16 code units of well-formed UTF-8: one per character, two for the four-byte ones.
std::size_t utf16_units(ByteView utf8) {
    std::size_t units = 0;
    for (const u8 byte : utf8) {
        if ((byte & 0xc0) != 0x80) ++units;  // a lead byte starts a character
        if (byte >= 0xf0) ++units;           // beyond the basic plane: a surrogate pair
    }
    return units;
}

}  // namespace

JavaHandshakeOutcome parse_java_handshake(ByteView input) {
    if (input.empty()) return NeedMoreBytes{};

    if (input[0] == 0xfe) {
        if (input.size() == 1) return NeedMoreBytes{};
        if (input[1] == 0x01) {
            if (input.size() == 2) return NeedMoreBytes{};
            if (input[2] != 0x00) return LegacyPing{};
        }
    }

    std::size_t frame_length = 0;
    std::size_t prefix = 0;
    for (;;) {
        if (prefix == k_frame_length_bytes)
            return JavaHandshakeError{Kind::var_int_too_long, std::string_view("frame length")};
        if (prefix == input.size()) return NeedMoreBytes{};
        const u8 byte = input[prefix];
        frame_length |= std::size_t{static_cast<u8>(byte & 0x7f)} << (7 * prefix);
        ++prefix;
        if ((byte & 0x80) == 0) break;
    }
    if (frame_length > k_max_frame)
        return JavaHandshakeError{Kind::frame_too_long, static_cast<std::int64_t>(frame_length)};
    if (frame_length < k_min_frame)
        return JavaHandshakeError{Kind::frame_too_short, static_cast<std::int64_t>(frame_length)};

    FrameReader frame(input.subspan(prefix), frame_length);

    const auto packet_id = frame.var_int();
    if (!packet_id) return frame.failure("packet id");
    if (*packet_id != 0) return JavaHandshakeError{Kind::not_handshake_packet, std::int64_t{*packet_id}};

    const auto version = frame.var_int();
    if (!version) return frame.failure("protocol version");
    if (*version < -1) return JavaHandshakeError{Kind::bad_protocol_version, std::int64_t{*version}};

    const auto address_length = frame.var_int();
    if (!address_length) return frame.failure("address length");
    const u32 address_bytes = static_cast<u32>(*address_length);
    if (address_bytes > k_max_address_bytes)
        return JavaHandshakeError{Kind::address_too_long, std::int64_t{address_bytes}};

    const auto address = frame.bytes(address_bytes);
    if (!address) return frame.failure({});
    if (!is_valid_utf8(as_text(*address))) return JavaHandshakeError{Kind::address_not_utf8};
    if (utf16_units(*address) > k_max_address_units) return JavaHandshakeError{Kind::address_too_many_units};

    const auto port = frame.bytes(2);
    if (!port) return frame.failure({});

    const auto intent = frame.var_int();
    if (!intent) return frame.failure("intent");
    if (*intent < 1 || *intent > 3) return JavaHandshakeError{Kind::bad_intent, std::int64_t{*intent}};

    if (!frame.at_frame_end()) return JavaHandshakeError{Kind::trailing_bytes};

    return JavaHandshake{
        .address = as_text(*address),
        .consumed = prefix + frame_length,
        .protocol_version = *version,
        .port = load_be16(port->data()),
        .intent = static_cast<HandshakeIntent>(*intent),
    };
}

NormalizedAddress normalize_server_address(std::string_view address) {
    address = address.substr(0, address.find('\0'));
    if (address.ends_with('.')) address.remove_suffix(1);

    const auto is_upper = [](char c) { return c >= 'A' && c <= 'Z'; };
    if (std::none_of(address.begin(), address.end(), is_upper)) return NormalizedAddress(address);

    std::string lowered(address);
    for (char& c : lowered)
        if (is_upper(c)) c = static_cast<char>(c - 'A' + 'a');
    return NormalizedAddress(std::move(lowered));
}

}  // namespace veskaloom::profiles
