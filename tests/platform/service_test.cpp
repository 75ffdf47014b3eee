/*
 * Checks what can be said of services without installing one: the texts of the states, the query
 * for an unknown name, and the wait for a state.
 */
#include "platform/service.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace veskaloom::platform {
namespace {

// The process id keeps the name apart from those of other test processes.
std::string missing_service() { return "veskaloom-test-missing-" + std::to_string(::getpid()); }

TEST(ServiceState, NamesAreTheMessageTexts) {
    EXPECT_EQ(service_state_name(ServiceState::NotInstalled), "NotInstalled");
    EXPECT_EQ(service_state_name(ServiceState::Stopped), "Stopped");
    EXPECT_EQ(service_state_name(ServiceState::Changing), "Changing");
    EXPECT_EQ(service_state_name(ServiceState::Running), "Running");
    EXPECT_EQ(service_state_name(ServiceState::Unknown), "Unknown");
}

TEST(QueryServiceState, AServiceNeverInstalledIsNotInstalled) {
    EXPECT_EQ(query_service_state(missing_service()), ServiceState::NotInstalled);
}

TEST(WaitServiceState, ReportsTheLastStateAtTheDeadline) {
    const std::string name = missing_service();
    // With 0 seconds the state is still looked up once, since the error names it.
    auto waited = wait_service_state(name, ServiceState::Running, 0);
    ASSERT_TRUE(waited.is_error());
    EXPECT_EQ(waited.error().to_string(),
              "the " + name + " service did not get to Running in 0 s; it is NotInstalled");
    // A state that already holds counts as reached even at a deadline of 0 s.
    EXPECT_TRUE(wait_service_state(name, ServiceState::NotInstalled, 0));
}

}  // namespace
}  // namespace veskaloom::platform
