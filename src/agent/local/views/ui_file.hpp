#pragma once
// Reading local-ui.json back: the app token and the port and process of the agent that serves
// the app page.

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace veskaloom::local::views {

struct UiFile {
    u32 format = 0;
    std::string token;
    std::optional<u16> port;  // null while no agent serves the page
    std::optional<u32> pid;

    bool operator==(const UiFile&) const = default;
};

// Reads a whole local-ui.json text: one object with format (u32) and token (text) required,
// port (u16) and pid (u32) null or missing for none, unknown keys passed over; or an array of
// exactly these four values in this order. A repeated key, a value of the wrong type or range,
// any other value or trailing text fails with the JSON reader's message. Checking the format
// and the token's form is the caller's.
Result<UiFile> read_ui_file(std::string_view text);

}  // namespace veskaloom::local::views
