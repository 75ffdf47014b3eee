/*
 * Converts a log excerpt to a JSON value and reads the report id from an answer body, each through
 * a record built on first use.
 */
#include "agent/local/views/bug_report_parts.hpp"

#include "json/record.hpp"

namespace veskaloom::local::views {

json::Value log_excerpt_value(const LogExcerpt& excerpt) {
    static const auto record = json::Record<LogExcerpt>("LogExcerpt")
                                   .required("name", &LogExcerpt::name, json::string())
                                   .required("text", &LogExcerpt::text, json::string());
    return json::to_value(record, excerpt);
}

Result<u64> read_created(std::string_view body) {
    struct Created {
        u64 id = 0;
    };
    // The id is required, so a body without it is an error and not report 0.
    static const auto record =
        json::Record<Created>("Created").required("id", &Created::id, json::unsigned_integer<u64>());
    const Created created = VK_TRY(json::read_text(body, record));
    return created.id;
}

}  // namespace veskaloom::local::views
