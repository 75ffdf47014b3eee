#include "platform/ports_in_use.hpp"

#include <charconv>

#include "platform/files.hpp"

namespace veskaloom::platform {

namespace {

// The kernel's state number of a listening TCP socket (TCP_LISTEN).
constexpr unsigned tcp_listen_state = 0x0A;

// A table of a busy server can be long (one row of about 150 bytes per socket), but not this.
constexpr std::size_t table_cap = 64 << 20;

std::string_view next_field(std::string_view& line) {
    const std::size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) {
        line = {};
        return {};
    }
    line.remove_prefix(start);
    const std::size_t end = std::min(line.find(' '), line.size());
    std::string_view field = line.substr(0, end);
    line.remove_prefix(end);
    return field;
}

template <typename T>
bool parse_hex(std::string_view text, T& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return error == std::errc{} && end == text.data() + text.size();
}

// One row: "sl local_address rem_address st ...", the local address as "<hex ip>:<hex port>".
std::optional<UsedPort> parse_row(std::string_view row, bool tcp) {
    next_field(row);  // sl
    const std::string_view local = next_field(row);
    next_field(row);  // rem_address
    const std::string_view state_text = next_field(row);
    const std::size_t colon = local.rfind(':');
    u16 port = 0;
    unsigned state = 0;
    if (colon == std::string_view::npos || !parse_hex(local.substr(colon + 1), port) ||
        !parse_hex(state_text, state))
        return std::nullopt;
    if (tcp && state != tcp_listen_state) return std::nullopt;
    return UsedPort{port, tcp};
}

bool read_table(const char* path, bool tcp, std::vector<UsedPort>& out) {
    Result<ByteBuffer> table = read_file_capped(path, table_cap);
    if (!table) return false;
    parse_proc_net_ports(as_text(*table), tcp, out);
    return true;
}

}  // namespace

void parse_proc_net_ports(std::string_view table, bool tcp, std::vector<UsedPort>& out) {
    // The first line holds the column names.
    std::size_t line_end = table.find('\n');
    while (line_end != std::string_view::npos) {
        table.remove_prefix(line_end + 1);
        line_end = table.find('\n');
        if (std::optional<UsedPort> used = parse_row(table.substr(0, line_end), tcp)) out.push_back(*used);
    }
}

std::optional<std::vector<UsedPort>> list_used_local_ports() {
    std::vector<UsedPort> ports;
    if (!read_table("/proc/net/tcp", true, ports)) return std::nullopt;
    read_table("/proc/net/tcp6", true, ports);
    if (!read_table("/proc/net/udp", false, ports)) return std::nullopt;
    read_table("/proc/net/udp6", false, ports);
    return ports;
}

}  // namespace veskaloom::platform
