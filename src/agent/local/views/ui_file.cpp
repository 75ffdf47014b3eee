/*
 * Parses the text of the UI file into a UiFile through one static record, which names the required
 * and the nullable fields; a failure comes back in the Result.
 */
#include "agent/local/views/ui_file.hpp"

#include "json/record.hpp"

namespace veskaloom::local::views {

// The order of the fields is also the order of the values in the array form, so reordering them
// changes what is accepted.
Result<UiFile> read_ui_file(std::string_view text) {
    static const auto record = json::Record<UiFile>("UiFile")
                                   .required("format", &UiFile::format, json::unsigned_integer<u32>())
                                   .required("token", &UiFile::token, json::string())
                                   .nullable("port", &UiFile::port, json::unsigned_integer<u16>())
                                   .nullable("pid", &UiFile::pid, json::unsigned_integer<u32>());
    return json::read_text(text, record);
}

}  // namespace veskaloom::local::views
