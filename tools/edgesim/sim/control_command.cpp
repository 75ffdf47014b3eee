/*
 * Turns one line of text into a ControlCommand without carrying anything out. The line is cut into
 * words, the first of them picks the branch, and the rest are checked before a command is
 * returned, so the caller gets either a complete command or an error with the reason. Whether a
 * PoP with the given id exists is not looked at here.
 */
#include "edgesim/sim/control_command.hpp"

#include <fmt/format.h>

#include <charconv>
#include <vector>

namespace veskaloom::edgesim {

namespace {

Error usage(std::string message) { return Error(std::move(message), ErrorKind::invalid_input); }

// The words are views into `line`, so its text must outlive them. Runs of blanks count as one, and
// a carriage return is a blank: "kill  3\r" gives "kill" and "3".
std::vector<std::string_view> split_words(std::string_view line) {
    std::vector<std::string_view> words;
    while (true) {
        const auto start = line.find_first_not_of(" \t\r");
        if (start == std::string_view::npos) break;
        line.remove_prefix(start);
        const auto end = line.find_first_of(" \t\r");
        words.push_back(line.substr(0, end));
        if (end == std::string_view::npos) break;
        line.remove_prefix(end);
    }
    return words;
}

Result<u16> parse_id(std::string_view text) {
    u16 id = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    // An id is 1 to 65535: from_chars reports 65536 as out of range, 0 is refused explicitly, and
    // the check on `end` catches a tail as in "3x".
    if (ec != std::errc() || end != text.data() + text.size() || id == 0)
        return usage(fmt::format("`{}` is not a PoP id", text));
    return id;
}

Result<void> expect_words(const std::vector<std::string_view>& words, std::size_t count,
                          std::string_view form) {
    if (words.size() != count) return usage(fmt::format("usage: {}", form));
    return {};
}

Result<ControlCommand> parse_impair(const std::vector<std::string_view>& words) {
    if (words.size() < 3) return usage("usage: impair ID to-agent|from-agent|both WORDS...");
    const u16 id = VK_TRY(parse_id(words[1]));
    ImpairCommand command{.id = id};
    // The word "both" passes this test and the next, so two flags still false mean an unknown
    // direction.
    if (words[2] == "to-agent" || words[2] == "both") command.to_agent = true;
    if (words[2] == "from-agent" || words[2] == "both") command.from_agent = true;
    if (!command.to_agent && !command.from_agent)
        return usage(fmt::format("`{}` is not to-agent, from-agent or both", words[2]));
    for (std::size_t i = 3; i < words.size(); ++i) {
        // Joined again with single spaces, because apply_impairment_words() splits at spaces only,
        // while this line may have had tabs.
        if (!command.words.empty()) command.words += ' ';
        command.words += words[i];
    }
    // Checked here so that a bad word is refused before anything changes.
    ImpairmentSettings scratch;
    // The changed `scratch` is thrown away. Default settings will do for the check, since whether
    // a word is accepted does not depend on the settings it is applied to.
    VK_TRY(apply_impairment_words(scratch, command.words));
    return command;
}

Result<ControlCommand> parse_add(const std::vector<std::string_view>& words) {
    if (words.size() < 3)
        return usage("usage: add ID ADDRESS [name=NAME] [site=SITE] [region=REGION] [mode=MODE]");
    AddCommand command;
    command.pop.id = VK_TRY(parse_id(words[1]));
    const std::optional<Ipv4Address> address = Ipv4Address::parse(words[2]);
    if (!address) return usage(fmt::format("`{}` is not an IPv4 address", words[2]));
    command.pop.address = *address;
    // Stands unless a name= word follows. A name given that way cannot contain a blank, because
    // the line was split there, but this default does: "PoP 4".
    command.pop.name = fmt::format("PoP {}", command.pop.id);
    for (std::size_t i = 3; i < words.size(); ++i) {
        // Only the first "=" divides the word, so "name=a=b" gives the name "a=b". When a key is
        // repeated, the last value stays.
        const auto equals = words[i].find('=');
        const std::string_view key = words[i].substr(0, equals);
        // Without the test for npos, npos + 1 would wrap to 0 and make the whole word its own
        // value.
        const std::string_view value = equals == std::string_view::npos ? "" : words[i].substr(equals + 1);
        if (equals == std::string_view::npos) return usage(fmt::format("`{}` is not KEY=VALUE", words[i]));
        if (key == "name")
            command.pop.name = value;
        else if (key == "site")
            command.pop.site = value;
        else if (key == "region")
            command.pop.region = value;
        else if (key == "mode")
            command.pop.mode = VK_TRY(parse_mode(value));
        else
            return usage(fmt::format("unknown PoP field `{}`", key));
    }
    return command;
}

}  // namespace

Result<ControlCommand> parse_control_command(std::string_view line) {
    const auto words = split_words(line);
    if (words.empty()) return usage("empty command");
    const std::string_view verb = words[0];
    if (verb == "kill") {
        VK_TRY(expect_words(words, 2, "kill ID"));
        const u16 id = VK_TRY(parse_id(words[1]));
        return ControlCommand(KillCommand{id});
    }
    if (verb == "silence") {
        VK_TRY(expect_words(words, 3, "silence ID on|off"));
        if (words[2] != "on" && words[2] != "off") return usage("usage: silence ID on|off");
        const u16 id = VK_TRY(parse_id(words[1]));
        return ControlCommand(SilenceCommand{id, words[2] == "on"});
    }
    if (verb == "drain" || verb == "suspend") {
        VK_TRY(expect_words(words, 2, fmt::format("{} ID", verb)));
        const u16 id = VK_TRY(parse_id(words[1]));
        // Short forms of the mode command: "drain 4" gives the same result as "mode 4 draining".
        return ControlCommand(ModeCommand{id, verb == "drain" ? PopMode::draining : PopMode::suspended});
    }
    if (verb == "mode") {
        VK_TRY(expect_words(words, 3, "mode ID active|draining|retired|suspended|refusing"));
        const u16 id = VK_TRY(parse_id(words[1]));
        const PopMode mode = VK_TRY(parse_mode(words[2]));
        return ControlCommand(ModeCommand{id, mode});
    }
    if (verb == "impair") return parse_impair(words);
    if (verb == "add") return parse_add(words);
    if (verb == "remove") {
        VK_TRY(expect_words(words, 2, "remove ID"));
        const u16 id = VK_TRY(parse_id(words[1]));
        return ControlCommand(RemoveCommand{id});
    }
    if (verb == "counters") {
        VK_TRY(expect_words(words, 1, "counters"));
        return ControlCommand(CountersCommand{});
    }
    return usage(fmt::format("unknown command `{}`", verb));
}

}  // namespace veskaloom::edgesim
