#pragma once
// The in-memory ring of recent console log output that bug reports read.

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace veskaloom::logging {

inline constexpr std::size_t k_log_ring_capacity = 0x30000;

// The most recent k_log_ring_capacity bytes written, oldest first. Only ever appended to.
class LogRing {
public:
    LogRing();

    // Keeps the last bytes of `bytes` that fit, dropping the oldest as needed.
    void write(std::string_view bytes);

    struct Contents {
        std::string bytes;
        // The oldest byte begins a line: nothing was dropped, or the last byte dropped was a
        // line feed.
        bool starts_whole_line;
    };
    Contents contents() const;

private:
    mutable std::mutex mutex_;
    std::vector<char> buffer_;  // circular, k_log_ring_capacity bytes
    std::size_t head_ = 0;      // index of the oldest byte
    std::size_t size_ = 0;
    bool starts_whole_line_ = true;
};

// The process's ring.
LogRing& log_ring();

// The console writer: the line goes into the process's ring, then to standard error (a failed
// write there is ignored). Reports every byte as written.
std::size_t log_ring_write(std::string_view bytes);

}  // namespace veskaloom::logging
