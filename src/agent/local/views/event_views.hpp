#pragma once
// The run's user-facing events as the browser app reads them (GET /local/v1/events) and as the
// bug report carries them.

#include <string>

#include "agent/runtime/event_log.hpp"
#include "json/output.hpp"

namespace veskaloom::local::views {

// The value tree of one event (keys in byte order), for the bug report.
json::Value ui_event_value(const runtime::UiEvent& event);

// Appends the events answer as compact text: {"events":[...],"last_seq":N}, oldest event first.
void serialize_events_answer(const runtime::EventsAfter& answer, std::string& out);

}  // namespace veskaloom::local::views
