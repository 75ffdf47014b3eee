/*
 * Carries events from any thread to one handler on the GLib main loop: send wraps each in a
 * heap-allocated Delivery, which GLib runs once and then destroys.
 */
#include "app/events.hpp"

#include <glib.h>

#include <atomic>

namespace veskaloom::app {

struct EventProxy::Loop {
    Handler handler;
    std::atomic<bool> open{true};
};

namespace {

struct Delivery {
    // Keeps the Loop alive until delivery, so the raw pointer in the closure stays valid after the
    // last EventProxy is gone.
    std::shared_ptr<void> keep;
    std::function<void()> deliver;
};

gboolean deliver_once(gpointer data) {
    static_cast<Delivery*>(data)->deliver();
    return G_SOURCE_REMOVE;
}

void drop_delivery(gpointer data) { delete static_cast<Delivery*>(data); }

}  // namespace

EventProxy::EventProxy(Handler handler) : loop_(std::make_shared<Loop>()) {
    loop_->handler = std::move(handler);
}

bool EventProxy::send(UserEvent event) const {
    if (!loop_->open.load()) return false;
    auto* delivery = new Delivery{loop_, [loop = loop_.get(), event = std::move(event)]() mutable {
                                      // Checked again because close may come between queueing and
                                      // delivery.
                                      if (loop->open.load()) loop->handler(std::move(event));
                                  }};
    // Queued even from the loop's own thread, so that a handler never runs inside another.
    g_idle_add_full(G_PRIORITY_DEFAULT, deliver_once, delivery, drop_delivery);
    return true;
}

void EventProxy::close() const { loop_->open.store(false); }

}  // namespace veskaloom::app
