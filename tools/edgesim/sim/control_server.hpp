#pragma once
// The control interface on a Unix stream socket (and on standard input): one command per line,
// one reply line per command, as control_command.hpp lists them. The socket is made for the
// owner only.

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/result.hpp"

namespace veskaloom::edgesim {

using CommandHandler = std::function<std::string(std::string_view line)>;

class ControlServer {
public:
    ControlServer(boost::asio::io_context& io, CommandHandler handler);
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Listens on `path`, replacing a socket file left there by an earlier run.
    Result<void> listen(const std::filesystem::path& path);
    // Reads commands from standard input and answers on standard output; `on_end` runs when
    // the input ends.
    void read_stdin(std::function<void()> on_end);
    void close();

private:
    void accept();

    boost::asio::io_context& io_;
    CommandHandler handler_;
    boost::asio::local::stream_protocol::acceptor acceptor_;
    std::filesystem::path path_;
    std::unique_ptr<boost::asio::posix::stream_descriptor> stdout_;
};

}  // namespace veskaloom::edgesim
