#pragma once
// The events that reach the desktop program's event loop from other threads and handlers, and
// the proxy through which any thread sends them.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace veskaloom::app {

// A page-link worker's outcome: the app link, or the error text when none came in time.
struct PageLink {
    std::optional<std::string> link;
    std::string error;
};
struct Show {};
struct Quit {};
struct Switch {};
struct Theme {
    bool dark = true;
};
using UserEvent = std::variant<PageLink, Show, Quit, Switch, Theme>;

// Hands events to the loop's handler on the loop's thread. Copies share one loop; sending
// never blocks, and fails once the loop has ended.
class EventProxy {
public:
    using Handler = std::function<void(UserEvent)>;
    explicit EventProxy(Handler handler);
    bool send(UserEvent event) const;
    // Later sends fail; called on the loop's thread when it ends.
    void close() const;

private:
    struct Loop;
    std::shared_ptr<Loop> loop_;
};

}  // namespace veskaloom::app
