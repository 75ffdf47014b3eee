/*
 * Starts a thread that runs serve() on its own loop. serve() spawns the status server and an
 * answering task on the same executor, joined by a channel of queries, and then sleeps until the
 * destructor notifies it; leaving its scope aborts both tasks.
 */
#pragma once
// The agent's status server on a real status.sock, run on a loop thread of its own, with an
// owner that answers every query with fixed documents, as the runtime does with its own.

#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "agent/runtime/status_server.hpp"
#include "base/async/channel.hpp"
#include "base/async/loop.hpp"
#include "base/async/notify.hpp"
#include "base/async/task.hpp"
#include "platform/status_socket.hpp"
#include "testkit/run_task.hpp"

namespace veskaloom::test {

class AnsweringStatusServer {
public:
    // With `app_page`, "open" is answered with a link to it and a new ticket.
    AnsweringStatusServer(platform::StatusSocketSettings settings, std::string status, std::string players,
                          std::optional<runtime::AppPage> app_page = std::nullopt)
        : thread_([this, settings = std::move(settings), status = std::move(status),
                   players = std::move(players), app_page = std::move(app_page)]() mutable {
              // The constructor returns without waiting for the server to listen, so a test has to
              // allow for a socket that is not there yet.
              run(loop_, serve(std::move(settings), std::move(status), std::move(players),
                               std::move(app_page), stop_));
          }) {}
    AnsweringStatusServer(const AnsweringStatusServer&) = delete;
    AnsweringStatusServer& operator=(const AnsweringStatusServer&) = delete;
    ~AnsweringStatusServer() {
        // Has to precede the join, as serve() ends only on this signal; the join then keeps loop_
        // and stop_ alive until the thread is done with them.
        stop_.notify();
        thread_.join();
    }

private:
    static async::Task<void> answer(async::Receiver<runtime::StatusQuery> inbox, std::string status,
                                    std::string players, std::optional<runtime::AppPage> app_page) {
        while (std::optional<runtime::StatusQuery> query = co_await inbox.recv()) {
            // Built from copies, so the documents remain for the next query. The result of the
            // send is ignored, so one failed reply does not end the loop.
            runtime::StatusAnswer reply{status, players, app_page};
            (void)query->reply.send(std::move(reply));
        }
    }

    static async::Task<void> serve(platform::StatusSocketSettings settings, std::string status,
                                   std::string players, std::optional<runtime::AppPage> app_page,
                                   async::Notify stop) {
        auto [owner, inbox] = async::make_channel<runtime::StatusQuery>(8);
        const async::Executor executor = co_await ::boost::asio::this_coro::executor;
        // Both handles live in this coroutine's frame, and the tasks run only as long as it does.
        async::AbortOnDrop server(
            async::spawn(executor,
                         runtime::run_status_server(std::move(settings), runtime::ask_through(owner)))
                .abort_handle());
        async::AbortOnDrop answering(async::spawn(executor, answer(std::move(inbox), std::move(status),
                                                                   std::move(players), std::move(app_page)))
                                         .abort_handle());
        co_await stop.wait();
    }

    // thread_ is declared last because its function uses loop_ and stop_, which must exist before
    // it starts.
    async::Loop loop_;
    async::Notify stop_;
    std::thread thread_;
};

}  // namespace veskaloom::test
