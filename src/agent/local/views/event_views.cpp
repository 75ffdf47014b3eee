/*
 * Feeds events through the same runtime::write_ui_event into either a tree builder or a text
 * writer, so one event has the same members in both outputs.
 */
#include "agent/local/views/event_views.hpp"

namespace veskaloom::local::views {

json::Value ui_event_value(const runtime::UiEvent& event) {
    json::TreeBuilder builder;
    runtime::write_ui_event(builder, event);
    return builder.take();
}

void serialize_events_answer(const runtime::EventsAfter& answer, std::string& out) {
    json::TextWriter writer(out);
    writer.begin_object();
    // Each key call must come right before its value.
    writer.key("events");
    writer.begin_array();
    for (const runtime::UiEvent& event : answer.events) runtime::write_ui_event(writer, event);
    writer.end_array();
    writer.key("last_seq");
    writer.unsigned_integer(answer.last_seq);
    writer.end_object();
}

}  // namespace veskaloom::local::views
