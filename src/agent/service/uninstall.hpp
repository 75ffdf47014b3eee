#pragma once
// `veskaloom service uninstall`: stops and removes both services, and with --purge deletes the
// machine-wide settings, logs and key.

#include <ostream>

#include "base/result.hpp"

namespace veskaloom::service {

// Removes the boost service (a failure there is printed and the rest goes on), then the agent
// service (a failure ends the command), then deletes the machine-wide folders when `purge` is
// set (never following a link, refusing folders that root did not make) or says where they
// stay. Prints what it did to `out`.
Result<void> uninstall_service(bool purge, std::ostream& out);

}  // namespace veskaloom::service
