#include "base/async/loop.hpp"

#include "base/async/detail/wait.hpp"

namespace veskaloom::async {

// One thread runs the loop: Asio can skip locking for handlers posted from that thread.
Loop::Loop() : context_(1) {}

Loop::~Loop() = default;

void Loop::run() {
    const detail::LoopThreadMark mark;
    context_.restart();
    for (;;) {
        try {
            context_.run();
            return;
        } catch (...) {
            // Tasks keep their failures; only a plain handler can throw out of run().
            detail::log_escaped_failure("loop", std::current_exception());
        }
    }
}

}  // namespace veskaloom::async
