#pragma once
// Errors as values: a cause plus a chain of context messages, rendered "outer: inner: cause".

#include <string>
#include <utility>
#include <vector>

namespace veskaloom {

// A coarse classification that callers branch on (a missing file means defaults,
// a refused write means a fall-back); everything else is carried by the text.
enum class ErrorKind {
    other,
    not_found,
    permission_denied,
    already_exists,
    invalid_input,
    invalid_data,
    timed_out,
    would_block,
    interrupted,
    unsupported,
    too_large,
    connection_refused,
    connection_reset,
    network_unreachable,
    out_of_memory,
};

class Error {
public:
    // `os_error` is the system's error number when the error comes from a system call
    // (platform/os_error.hpp makes those).
    explicit Error(std::string message, ErrorKind kind = ErrorKind::other, int os_error = 0);

    // Puts a context message in front of the chain.
    Error& context(std::string outer) &;
    Error&& context(std::string outer) &&;

    ErrorKind kind() const { return kind_; }
    int os_error() const { return os_error_; }
    // Outermost first; the last entry is the cause.
    const std::vector<std::string>& chain() const { return chain_; }
    const std::string& cause() const { return chain_.back(); }
    std::string to_string() const;

private:
    std::vector<std::string> chain_;
    ErrorKind kind_;
    int os_error_;
};

}  // namespace veskaloom
