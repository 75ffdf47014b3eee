// Any text read as a players document (the status socket's answer) yields a document or an
// error; a document that was read writes a text that reads back to the same document, and the
// players text can be made of it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/documents/players_doc.hpp"
#include "agent/quality/players_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace veskaloom;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto players = documents::read_players_doc(text);
    if (!players) return 0;
    std::string written;
    documents::serialize_players_doc(*players, written);
    auto again = documents::read_players_doc(written);
    if (!again || !(*again == *players)) std::abort();
    const std::string shown = quality::print_players_text(*players);
    if (shown.empty() || shown.back() != '\n') std::abort();
    return 0;
}
