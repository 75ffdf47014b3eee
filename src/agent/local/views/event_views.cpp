#include "agent/local/views/event_views.hpp"

namespace veskaloom::local::views {

void write_ui_event(json::Output& out, const runtime::UiEvent& event) {
    out.begin_object();
    out.key("seq");
    out.unsigned_integer(event.seq);
    out.key("at_unix_ms");
    out.unsigned_integer(event.at_unix_ms);
    out.key("kind");
    out.string(event.kind.word());
    out.key("level");
    out.string(runtime::event_level_word(event.level));
    out.key("text");
    out.string(event.text);
    out.key("data");
    json::write_value(out, event.data);
    out.end_object();
}

json::Value ui_event_value(const runtime::UiEvent& event) {
    json::TreeBuilder builder;
    write_ui_event(builder, event);
    return builder.take();
}

void serialize_events_answer(const runtime::EventsAfter& answer, std::string& out) {
    json::TextWriter writer(out);
    writer.begin_object();
    writer.key("events");
    writer.begin_array();
    for (const runtime::UiEvent& event : answer.events) write_ui_event(writer, event);
    writer.end_array();
    writer.key("last_seq");
    writer.unsigned_integer(answer.last_seq);
    writer.end_object();
}

}  // namespace veskaloom::local::views
