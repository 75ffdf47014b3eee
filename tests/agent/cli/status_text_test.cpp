/*
 * Compares the printed status with complete expected texts, so a change to any space, label or
 * line order fails a test. Small builders supply a status, its links and its tunnels with plain
 * values, and each test then sets the fields it is about. One test fills every section, the others
 * show what is printed when data is missing.
 */
#include "agent/cli/status_text.hpp"

#include <gtest/gtest.h>

namespace veskaloom::cli {
namespace {

documents::Status serving() {
    documents::Status status;
    status.agent_version = "0.1.0";
    status.state = "serving";
    return status;
}

// An empty pop or rtt_ms stands for a value not known yet. Loss is in thousandths, so 25 prints as
// 2.5%.
documents::LinkView link(std::optional<u16> pop, std::optional<double> rtt_ms, u16 loss_permille) {
    documents::LinkView view;
    view.pop = pop;
    view.name = "Frankfurt";
    view.role = "active";
    view.state = "up";
    view.rtt_ms = rtt_ms;
    view.loss_permille = loss_permille;
    view.inner_mtu = 1380;
    return view;
}

views::TunnelView tunnel(u64 id, std::optional<std::string> public_address, std::optional<std::string> local,
                         std::optional<std::string> note) {
    views::TunnelView view;
    view.tunnel_id = id;
    view.proto = "tcp";
    view.public_address = std::move(public_address);
    view.local = std::move(local);
    view.note = std::move(note);
    return view;
}

TEST(StatusText, TheWholeLayout) {
    documents::Status status = serving();
    status.account = "Den";
    // 12.345 ms is printed with one decimal, as 12.3. The missing pop becomes "?" and the missing
    // round trip "-", each padded so that the columns after it stay in line.
    status.links = {link(3, 12.345, 25), link(std::nullopt, std::nullopt, 0)};
    status.links[1].role = "standby";
    // Column widths are minimums: "Frankfurt" is padded to 12 characters, while this longer name
    // is printed whole and pushes the rest of its line to the right.
    status.links[1].name = "a-name-longer-than-twelve";
    status.links[1].state = "handshaking";
    status.links[1].draining = true;
    // The values are the pop left, the pop taken over, milliseconds without an active link, and
    // seconds since then. The age stays in seconds even above a minute: 65 prints as "65 s ago".
    status.last_failover = documents::FailoverView{3, 7, 420, 65};
    // The id column is 6 wide, which the 7 digits of the second id exceed. Without a local target
    // that tunnel prints "not served" with its note in brackets.
    status.tunnels = {tunnel(12, "203.0.113.9:25565", "127.0.0.1:25565", std::nullopt),
                      tunnel(1234567, std::nullopt, std::nullopt, "no local target set")};
    status.tunnels[1].proto = "udp";
    status.players = 2;
    status.flows = 5;
    status.warnings = {"first warning", "second warning"};
    EXPECT_EQ(print_status_text(status),
              "veskaloom 0.1.0: serving\n"
              "Account: Den\n"
              "Links:\n"
              "  active   pop 3     Frankfurt    up          rtt 12.3 ms   loss 2.5% mtu 1380\n"
              "  standby  pop ?     a-name-longer-than-twelve handshaking rtt -         loss 0.0% mtu 1380 "
              "(draining)\n"
              "Last failover: pop 3 -> 7, 420 ms without the active link, 65 s ago\n"
              "Tunnels:\n"
              "  12     tcp 203.0.113.9:25565 -> 127.0.0.1:25565\n"
              "  1234567 udp ? -> not served (no local target set)\n"
              "Players: 2  flows: 5\n"
              "Warning: first warning\n"
              "Warning: second warning\n");
}

// The account, failover and warning lines vanish when unset, but both headings and the zero counts
// stay. Only the empty tunnel list gets an explanation.
TEST(StatusText, NothingYet) {
    EXPECT_EQ(print_status_text(serving()),
              "veskaloom 0.1.0: serving\n"
              "Links:\n"
              "Tunnels:\n"
              "  (none yet; they appear when a PoP sends this agent's tunnel list)\n"
              "Players: 0  flows: 0\n");
}

TEST(StatusText, AFailoverWithoutASourceShowsAQuestionMark) {
    documents::Status status = serving();
    // A failover whose numbers are all 0 is still printed: the line depends on the record being
    // present, not on its values.
    status.last_failover = documents::FailoverView{std::nullopt, 7, 0, 0};
    EXPECT_EQ(print_status_text(status),
              "veskaloom 0.1.0: serving\n"
              "Links:\n"
              "Last failover: pop ? -> 7, 0 ms without the active link, 0 s ago\n"
              "Tunnels:\n"
              "  (none yet; they appear when a PoP sends this agent's tunnel list)\n"
              "Players: 0  flows: 0\n");
}

}  // namespace
}  // namespace veskaloom::cli
