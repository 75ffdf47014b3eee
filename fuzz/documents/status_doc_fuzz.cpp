// Any text read as a status document (the status socket's answer) yields a document or an
// error; a document that was read writes a text that reads back to the same document, and
// its value tree holds the same values as that text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/documents/status_doc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace veskaloom;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto status = documents::read_status_doc(text);
    if (!status) return 0;
    std::string written;
    documents::serialize_status_doc(*status, written);
    auto again = documents::read_status_doc(written);
    if (!again || !(*again == *status)) std::abort();
    if (documents::status_doc_value(*status) != *json::parse_value(written)) std::abort();
    return 0;
}
