#pragma once
// The status document as text for a person: what `veskaloom status` prints without --json.

#include <string>

#include "agent/documents/status_doc.hpp"

namespace veskaloom::cli {

// Every line ends with "\n". Column widths are least widths: values are left-aligned, padded
// with spaces and never cut.
std::string print_status_text(const documents::Status& status);

}  // namespace veskaloom::cli
