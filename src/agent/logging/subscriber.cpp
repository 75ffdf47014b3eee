#include "agent/logging/subscriber.hpp"

#include <utility>

namespace veskaloom::logging {

LineSubscriber::LineSubscriber(LogFilter filter, LineLayout layout, const Clock& clock, LineWriter writer)
    : filter_(std::move(filter)),
      max_level_(filter_.max_level()),
      layout_(layout),
      clock_(clock),
      writer_(std::move(writer)) {}

void LineSubscriber::record(const log::Event& event) {
    // One buffer per thread: formatting allocates nothing once it has grown to the longest line.
    thread_local fmt::memory_buffer line;
    line.clear();
    format_event(line, layout_, clock_.unix_ms(), event, log::active_spans());
    writer_(std::string_view(line.data(), line.size()));
}

}  // namespace veskaloom::logging
