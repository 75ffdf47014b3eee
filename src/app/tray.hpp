#pragma once
// The tray icon with its menu, shown through a StatusNotifierItem host on the session bus (the
// panel's tray). Made, changed and dropped on the event loop's thread only.

#include <memory>

#include "app/events.hpp"
#include "base/result.hpp"
#include "platform/service.hpp"

namespace veskaloom::app {

class Tray {
public:
    // The icon with the menu for `state`; its items send their events through `proxy`. Fails
    // when the session has no tray host to show it.
    static Result<std::unique_ptr<Tray>> create(platform::ServiceState state, EventProxy proxy);
    // The icon leaves the tray.
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // Whether the menu has the switch, that is whether the program shows the agent service.
    bool has_switch() const { return switch_item_ != nullptr; }
    // The switch's text and whether it can be chosen, for the service's new state.
    void show_service_state(platform::ServiceState state);

private:
    Tray() = default;
    void* indicator_ = nullptr;
    void* menu_ = nullptr;
    void* switch_item_ = nullptr;
    std::unique_ptr<EventProxy> proxy_;
};

}  // namespace veskaloom::app
