#pragma once
// The name under which this machine is shown to its owner.

#include <cstddef>
#include <string>
#include <string_view>

namespace veskaloom::platform {

// This machine's host name; empty when it cannot be read.
std::string host_name();

// Keeps, in order, the characters of `text` that are Unicode letters or numbers (alphabetic or
// numeric) or one of " ._()+-", and stops after `limit` kept characters; everything else
// (bytes that are not UTF-8 included) is dropped and does not count.
std::string clean_device_name(std::string_view text, std::size_t limit);

}  // namespace veskaloom::platform
