#pragma once
// Tasks: spawn() runs a coroutine as a task of its own on a loop and gives back its JoinHandle.
//
//   JoinHandle<Result<void>> reader = spawn(executor, read_datagrams(socket, commands));
//   reader.abort();
//   Outcome<Result<void>, JoinError> end = co_await reader.join();
//
// - A task spawned from its own loop's thread runs at once, up to its first wait, before spawn()
//   returns; spawned from elsewhere it starts when its loop next runs.
// - abort() makes the wait the task is in, or its next one, throw operation_aborted; the task
//   unwinds from there and its locals are destroyed (sockets close, permits and senders go).
//   Every wait of the kit and every Asio operation takes part. The task then ends with
//   JoinError::aborted; one that had already returned keeps its value.
// - A task that throws anything else ends with JoinError::failed, and what it threw is logged.
// - Dropping a JoinHandle leaves its task running (detached); AbortOnDrop aborts it instead.
// - Destroying the loop destroys its tasks without resuming them (loop.hpp).
// - A coroutine does nothing until it is awaited or spawned, but its arguments are bound when it
//   is called: pass values, or references to what outlives the task.
//
// Threads: JoinHandle, AbortHandle and AbortOnDrop are used, and dropped, on the thread of the
// task's loop only.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/async/executor.hpp"
#include "base/async/oneshot.hpp"
#include "base/outcome.hpp"

namespace veskaloom::async {

enum class JoinError {
    aborted,  // aborted, or destroyed with its loop
    failed,   // threw
};

namespace detail {

class TaskCore {
public:
    explicit TaskCore(std::function<void()> on_finish) : on_finish_(std::move(on_finish)) {}

    ::boost::asio::cancellation_slot slot() { return signal_.slot(); }
    bool finished() const { return finished_; }
    void abort();
    // The task's coroutine has ended, with `failure` when it threw: how the task ended (none:
    // it returned).
    std::optional<JoinError> finish(std::exception_ptr failure);
    void after_finish() const;

private:
    ::boost::asio::cancellation_signal signal_;
    bool finished_ = false;
    bool abort_requested_ = false;
    std::function<void()> on_finish_;
};

template <typename T>
Task<void> run_into(Task<T> body, std::shared_ptr<std::optional<T>> out) {
    out->emplace(co_await std::move(body));
}

}  // namespace detail

template <typename T>
class JoinHandle;

namespace detail {
// spawn() that also calls `on_finish` on the loop thread once the task has ended.
template <typename T>
JoinHandle<T> spawn_task(const Executor& executor, Task<T> body, std::function<void()> on_finish);
}  // namespace detail

// Aborts a task; a copy can sit in a list of tasks of any result type.
class AbortHandle {
public:
    void abort() const { core_->abort(); }
    bool is_finished() const { return core_->finished(); }

private:
    template <typename T>
    friend class JoinHandle;
    explicit AbortHandle(std::shared_ptr<detail::TaskCore> core) : core_(std::move(core)) {}

    std::shared_ptr<detail::TaskCore> core_;
};

// Aborts its task when it goes, for tasks that must not outlive their owner.
class AbortOnDrop {
public:
    explicit AbortOnDrop(AbortHandle task) : task_(std::move(task)) {}
    // The moved-from one aborts nothing.
    AbortOnDrop(AbortOnDrop&& other) noexcept : task_(std::exchange(other.task_, std::nullopt)) {}
    AbortOnDrop& operator=(AbortOnDrop&& other) noexcept {
        if (this != &other) {
            if (task_) task_->abort();
            task_ = std::move(other.task_);
            other.task_.reset();
        }
        return *this;
    }
    AbortOnDrop(const AbortOnDrop&) = delete;
    AbortOnDrop& operator=(const AbortOnDrop&) = delete;
    ~AbortOnDrop() {
        if (task_) task_->abort();
    }

    bool is_finished() const { return task_ && task_->is_finished(); }

private:
    std::optional<AbortHandle> task_;
};

template <typename T>
class JoinHandle {
public:
    // The task has ended and its end is ready to join.
    bool is_finished() const { return core_->finished(); }
    void abort() const { core_->abort(); }
    AbortHandle abort_handle() const { return AbortHandle(core_); }

    // Waits for the task's end: its value, or how it failed. Once per task: a second join reads
    // JoinError::aborted. Keep the handle alive while it waits.
    Task<Outcome<T, JoinError>> join() {
        std::optional<Outcome<T, JoinError>> end = co_await result_.recv();
        if (!end) co_return JoinError::aborted;
        co_return std::move(*end);
    }
    // The task's end if it has finished; never waits. Once per task, as join().
    std::optional<Outcome<T, JoinError>> try_join() { return result_.try_recv(); }

private:
    template <typename U>
    friend JoinHandle<U> detail::spawn_task(const Executor&, Task<U>, std::function<void()>);
    JoinHandle(std::shared_ptr<detail::TaskCore> core, OneShotReceiver<Outcome<T, JoinError>> result)
        : core_(std::move(core)), result_(std::move(result)) {}

    std::shared_ptr<detail::TaskCore> core_;
    OneShotReceiver<Outcome<T, JoinError>> result_;
};

template <typename T>
JoinHandle<T> detail::spawn_task(const Executor& executor, Task<T> body, std::function<void()> on_finish) {
    auto core = std::make_shared<detail::TaskCore>(std::move(on_finish));
    auto [result_sender, result_receiver] = make_oneshot<Outcome<T, JoinError>>();
    if constexpr (std::is_void_v<T>) {
        ::boost::asio::co_spawn(
            executor, std::move(body),
            ::boost::asio::bind_cancellation_slot(
                core->slot(), [core, end = std::move(result_sender)](std::exception_ptr failure) mutable {
                    if (const std::optional<JoinError> error = core->finish(failure))
                        (void)end.send(*error);
                    else
                        (void)end.send(Outcome<void, JoinError>());
                    core->after_finish();
                }));
    } else {
        auto value = std::make_shared<std::optional<T>>();
        ::boost::asio::co_spawn(
            executor, detail::run_into(std::move(body), value),
            ::boost::asio::bind_cancellation_slot(core->slot(), [core, value, end = std::move(result_sender)](
                                                                    std::exception_ptr failure) mutable {
                if (const std::optional<JoinError> error = core->finish(failure))
                    (void)end.send(*error);
                else
                    (void)end.send(std::move(**value));
                core->after_finish();
            }));
    }
    return JoinHandle<T>(std::move(core), std::move(result_receiver));
}

// Runs `body` as a task of its own on `executor`'s loop.
template <typename T>
JoinHandle<T> spawn(const Executor& executor, Task<T> body) {
    return detail::spawn_task(executor, std::move(body), {});
}

}  // namespace veskaloom::async
