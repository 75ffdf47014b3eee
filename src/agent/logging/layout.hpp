#pragma once
// The two line layouts of log events. Neither uses colour or other terminal escapes, and every
// event is exactly one line: control characters in texts are escaped.
//
// text: time stamp, level padded to five, the active spans, the message and the fields; no
// target. String values are quoted.
//   2026-12-17T19:36:13.123Z  INFO tunnel{tunnel_id=7}: link up pop="fra1" mtu=1400
// json: one object with "timestamp", "level", "fields" (the message and the fields), "target"
// and, inside spans, "span" (the innermost) and "spans" (outermost first).
//   {"timestamp":"2026-12-17T19:36:13.123Z","level":"INFO","fields":{"message":"link up",
//    "pop":"fra1"},"target":"veskaloom_agent::link","span":{"name":"tunnel","tunnel_id":7},
//    "spans":[{"name":"tunnel","tunnel_id":7}]}

#include <fmt/format.h>

#include <span>

#include "base/bytes.hpp"
#include "base/log.hpp"

namespace veskaloom::logging {

enum class LineLayout { text, json };

// Appends the event's line, ending in "\n"; `unix_ms` is the time stamp.
void format_event(fmt::memory_buffer& out, LineLayout layout, u64 unix_ms, const log::Event& event,
                  std::span<const log::Span* const> spans);

}  // namespace veskaloom::logging
