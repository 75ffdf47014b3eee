// VESKALOOM_LOG and log_level come from outside: both filter parses must take any text, and
// any text logged as a field must come out as one line of valid UTF-8.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/logging/filter.hpp"
#include "agent/logging/layout.hpp"
#include "base/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace veskaloom;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // What the strict parse takes, the lenient one takes whole.
    const auto strict = logging::LogFilter::parse(text);
    const logging::LogFilter lenient = logging::LogFilter::parse_lenient(text);
    if (strict && (!lenient.skipped().empty() ||
                   (strict->level_for(text) != lenient.level_for(text) && !lenient.level_assumed())))
        __builtin_trap();

    const log::Field fields[] = {{"value", text}};
    for (auto layout : {logging::LineLayout::text, logging::LineLayout::json}) {
        fmt::memory_buffer line;
        logging::format_event(line, layout, 0, log::Event{log::Level::info, "t", text, fields}, {});
        const std::string_view out(line.data(), line.size());
        if (out.find('\n') != out.size() - 1 || !is_valid_utf8(out)) __builtin_trap();
    }
    return 0;
}
