/*
 * Converts IPv6 addresses, and addresses of either family, between text and values, and hashes
 * them. Parsing splits the text at the first "::", reads the groups of each side into its own
 * array, then writes the head from the front and the tail against the end of sixteen zeroed bytes.
 * Formatting goes the other way and shortens the longest run of zero groups. The either-family
 * type tries IPv4 first and passes formatting and hashing on to the address it holds.
 */
#include "base/ip_address.hpp"

#include <algorithm>

namespace veskaloom {

namespace {

constexpr std::size_t k_groups = 8;

std::optional<u16> parse_group(std::string_view text) {
    // Four hex digits fill sixteen bits exactly, so this cap keeps the shift below from losing
    // any.
    if (text.empty() || text.size() > 4) return std::nullopt;
    u16 value = 0;
    for (char c : text) {
        int digit = 0;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return std::nullopt;
        value = static_cast<u16>((value << 4) | digit);
    }
    return value;
}

// The groups of one side of "::" (or of the whole text without one), appended to `groups`.
// Only the very end of the address may hold a dotted IPv4 address.
bool parse_groups(std::string_view text, bool ends_address, std::array<u16, k_groups>& groups,
                  std::size_t& count) {
    // An empty side is legal because "::" may open or close the address; the caller refuses a
    // wholly empty text.
    if (text.empty()) return true;
    while (true) {
        const std::size_t colon = text.find(':');
        const std::string_view piece = text.substr(0, colon);
        const bool last = colon == std::string_view::npos;
        // Checked before each write, so a ninth group cannot run past the array.
        if (count >= k_groups) return false;
        if (last && ends_address && piece.find('.') != std::string_view::npos) {
            const auto v4 = Ipv4Address::parse(piece);
            if (!v4 || count + 2 > k_groups) return false;
            groups[count++] = static_cast<u16>(v4->to_u32() >> 16);
            groups[count++] = static_cast<u16>(v4->to_u32());
            return true;
        }
        const auto group = parse_group(piece);
        if (!group) return false;
        groups[count++] = *group;
        if (last) return true;
        // After a trailing colon this leaves an empty text, whose empty piece parse_group refuses
        // on the next pass. A second "::" in the tail fails there too.
        text.remove_prefix(colon + 1);
    }
}

// Lower-case hex without leading zeros.
void append_hex_group(std::string& text, u16 group) {
    static constexpr char k_digits[] = "0123456789abcdef";
    bool started = false;
    for (unsigned shift = 16; shift > 0;) {
        shift -= 4;
        const unsigned digit = (unsigned{group} >> shift) & 0xfu;
        // Skips leading zeros but not the last digit: 0x0db8 gives "db8" and 0 gives "0".
        if (digit == 0 && !started && shift > 0) continue;
        text += k_digits[digit];
        started = true;
    }
}

}  // namespace

std::optional<Ipv6Address> Ipv6Address::parse(std::string_view text) {
    const std::size_t gap = text.find("::");
    const bool has_gap = gap != std::string_view::npos;
    const std::string_view head = has_gap ? text.substr(0, gap) : text;
    const std::string_view tail = has_gap ? text.substr(gap + 2) : std::string_view();
    if (!has_gap && text.empty()) return std::nullopt;

    std::array<u16, k_groups> head_groups{};
    std::array<u16, k_groups> tail_groups{};
    std::size_t head_count = 0;
    std::size_t tail_count = 0;
    // With a gap the head does not end the address, so dotted IPv4 is allowed only in the tail.
    if (!parse_groups(head, !has_gap, head_groups, head_count)) return std::nullopt;
    if (!parse_groups(tail, true, tail_groups, tail_count)) return std::nullopt;
    // "::" stands for at least one group; without it all eight are written out.
    const std::size_t written = head_count + tail_count;
    if (has_gap ? written >= k_groups : written != k_groups) return std::nullopt;

    Bytes bytes{};
    const auto put = [&bytes](std::size_t index, u16 group) {
        bytes[2 * index] = static_cast<u8>(group >> 8);
        bytes[2 * index + 1] = static_cast<u8>(group);
    };
    for (std::size_t i = 0; i < head_count; ++i) put(i, head_groups[i]);
    // Aligned to the end: "1::2" has one tail group, which goes to index 8 - 1 + 0 = 7. The groups
    // between keep the zeros of `bytes`.
    for (std::size_t i = 0; i < tail_count; ++i) put(k_groups - tail_count + i, tail_groups[i]);
    return Ipv6Address(bytes);
}

std::string Ipv6Address::to_string() const {
    static constexpr Bytes k_mapped_prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(k_mapped_prefix.begin(), k_mapped_prefix.begin() + 12, bytes_.begin()))
        return "::ffff:" + Ipv4Address::from_bytes(bytes_.data() + 12).to_string();

    std::array<u16, k_groups> groups{};
    for (std::size_t i = 0; i < k_groups; ++i) groups[i] = load_be16(bytes_.data() + 2 * i);
    // RFC 5952 section 4.2: the longest run of zero groups, the first of equal ones, and
    // never a single group.
    std::size_t run_start = k_groups;
    // Starting at 1 and replacing only on a strictly longer run enforces both rules:
    // 1:2:0:0:3:0:0:4 has runs of two at indexes 2 and 5, keeps the first and prints as
    // 1:2::3:0:0:4.
    std::size_t run_length = 1;
    for (std::size_t i = 0; i < k_groups;) {
        std::size_t end = i;
        while (end < k_groups && groups[end] == 0) ++end;
        if (end - i > run_length) {
            run_start = i;
            run_length = end - i;
        }
        i = end == i ? i + 1 : end;
    }

    std::string text;
    for (std::size_t i = 0; i < k_groups;) {
        // Without a run to shorten, run_start is still 8 and this never matches.
        if (i == run_start) {
            text += "::";
            i += run_length;
            continue;
        }
        if (!text.empty() && text.back() != ':') text += ':';
        append_hex_group(text, groups[i]);
        ++i;
    }
    return text;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    if (auto v4 = Ipv4Address::parse(text)) return IpAddress(*v4);
    if (auto v6 = Ipv6Address::parse(text)) return IpAddress(*v6);
    return std::nullopt;
}

std::string IpAddress::to_string() const {
    return std::visit([](const auto& address) { return address.to_string(); }, value_);
}

}  // namespace veskaloom

std::size_t std::hash<veskaloom::Ipv6Address>::operator()(
    const veskaloom::Ipv6Address& address) const noexcept {
    return std::hash<std::string_view>{}(veskaloom::as_text(address.bytes()));
}

std::size_t std::hash<veskaloom::IpAddress>::operator()(const veskaloom::IpAddress& address) const noexcept {
    if (const auto* v4 = address.v4()) return std::hash<veskaloom::Ipv4Address>{}(*v4);
    return std::hash<veskaloom::Ipv6Address>{}(*address.v6());
}
