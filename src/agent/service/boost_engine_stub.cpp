// STAND-IN until boost routing's engine is built: it holds the place of the engine so that the
// boost service, its unit and its main build and run. Replaced as a whole, this file and its
// line in CMakeLists.txt, by the engine itself.
#include "agent/service/boost_engine.hpp"

namespace veskaloom::service {

Result<void> run_boost_engine(const BoostSettings& settings, runtime::StopSignal stop) {
    (void)settings;
    (void)stop;
    return Error("boost routing is not built yet", ErrorKind::unsupported);
}

}  // namespace veskaloom::service
