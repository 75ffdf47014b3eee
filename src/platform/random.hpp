#pragma once
// The operating system's random source.

#include "base/random.hpp"

namespace veskaloom::platform {

// The process-wide system random source (getrandom on Linux); safe from any thread.
RandomSource& system_random();

}  // namespace veskaloom::platform
