/*
 * Keeps an error's messages outermost first, so the cause stays last however much context is
 * added.
 */
#include "base/error.hpp"

namespace veskaloom {

Error::Error(std::string message, ErrorKind kind, int os_error)
    : chain_{std::move(message)}, kind_(kind), os_error_(os_error) {}

Error& Error::context(std::string outer) & {
    if (!outer.empty()) chain_.insert(chain_.begin(), std::move(outer));
    return *this;
}

// Inside the body *this is an lvalue, so this calls the overload above and does not recurse.
Error&& Error::context(std::string outer) && { return std::move(context(std::move(outer))); }

std::string Error::to_string() const {
    std::string text;
    for (const auto& part : chain_) {
        if (!text.empty()) text += ": ";
        text += part;
    }
    return text;
}

}  // namespace veskaloom
