#pragma once
// A device that keeps every packet the stack sends, for tests to read back.

#include <deque>

#include "netstack/stack.hpp"

namespace veskaloom::netstack::test {

class CaptureDevice final : public Device {
public:
    MutableByteView transmit(std::size_t length) override {
        if (refuse) return {};
        sent.emplace_back(length, 0);
        return sent.back();
    }
    std::deque<ByteBuffer> sent;
    bool refuse = false;
};

}  // namespace veskaloom::netstack::test
