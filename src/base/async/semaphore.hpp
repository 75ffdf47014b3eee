#pragma once
// Semaphore: a count of permits that tasks take in arrival order (first come, first served);
// AsyncLock: a semaphore of one permit. A Permit gives its permit back when it is destroyed,
// on whatever thread, so it can travel with the work it allows (a connection's task, say).
//
// Threads: acquire() and lock() from tasks on any loop; try_acquire(), try_lock(), available()
// and dropping a Permit from any thread. Semaphore and AsyncLock are handles: copies share the
// permits, which live as long as the last handle or Permit.

#include <cstddef>
#include <memory>
#include <optional>

#include "base/async/detail/permits.hpp"
#include "base/async/executor.hpp"

namespace veskaloom::async {

class Permit {
public:
    Permit(Permit&& other) noexcept = default;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit();

private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<detail::PermitState> state) : state_(std::move(state)) {}
    void give_back();

    std::shared_ptr<detail::PermitState> state_;
};

class Semaphore {
public:
    explicit Semaphore(std::size_t permits);

    // Waits for a permit. Aborting the waiting task ends the wait by throwing operation_aborted;
    // a permit handed to it meanwhile goes to the next waiter.
    Task<Permit> acquire() const;
    // A permit when one is free now (and nobody waits for one), else none.
    std::optional<Permit> try_acquire() const;
    std::size_t available() const;

private:
    static Task<Permit> acquire_from(std::shared_ptr<detail::PermitState> state);

    std::shared_ptr<detail::PermitState> state_;
};

class AsyncLock {
public:
    AsyncLock() : permit_(1) {}
    // The lock is held as long as the Permit lives.
    Task<Permit> lock() const { return permit_.acquire(); }
    std::optional<Permit> try_lock() const { return permit_.try_acquire(); }

private:
    Semaphore permit_;
};

}  // namespace veskaloom::async
