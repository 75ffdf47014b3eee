/*
 * Runs a LocalServer in the background so that blocking test code can talk to it over sockets. The
 * constructor moves the listener into a new thread, which drives the serve coroutine on its own
 * loop. The destructor signals stop_, serve returns and the accept loop is aborted, and the join
 * waits for the thread.
 */
#pragma once
// A local app server on a loop thread of its own, for tests and benchmarks.

#include <memory>
#include <thread>
#include <utility>

#include "agent/local/local_server.hpp"
#include "agent/local/server.hpp"
#include "base/async/loop.hpp"
#include "base/async/notify.hpp"
#include "platform/unique_fd.hpp"

namespace veskaloom::local::test {

// Serves `server` on `listener` until destroyed.
class RunningServer {
public:
    RunningServer(platform::UniqueFd listener, std::shared_ptr<LocalServer> server)
        : server_(std::move(server)) {
        // Started in the body, once every member is constructed, because the new thread uses stop_
        // and server_ through this.
        thread_ = std::thread([this, fd = std::move(listener)]() mutable {
            async::Loop loop;
            (void)loop.block_on(serve(std::move(fd)));
        });
    }
    ~RunningServer() {
        stop_.notify();
        thread_.join();
    }
    RunningServer(const RunningServer&) = delete;
    RunningServer& operator=(const RunningServer&) = delete;

    LocalServer& server() { return *server_; }

private:
    async::Task<void> serve(platform::UniqueFd listener) {
        const async::Executor executor = co_await boost::asio::this_coro::executor;
        async::AbortOnDrop accept_loop(
            async::spawn(executor, run_local_server(std::move(listener), server_)).abort_handle());
        co_await stop_.wait();
    }

    std::shared_ptr<LocalServer> server_;
    async::Notify stop_;
    std::thread thread_;
};

}  // namespace veskaloom::local::test
