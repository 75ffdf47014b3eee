/*
 * Answers text commands over a Unix socket and over standard input. accept() starts a LineSession
 * per connection, and read_stdin() starts one that replies on standard output. A session has one
 * operation under way at a time, read, then write, then read again, so replies keep the order of
 * the lines.
 */
#include "edgesim/sim/control_server.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "base/log.hpp"
#include "edgesim/sim/pop_settings.hpp"

namespace veskaloom::edgesim {

namespace asio = boost::asio;
using asio::local::stream_protocol;

namespace {

constexpr std::size_t k_max_line = 4096;

// Reads lines from `stream` and writes one reply line per line until the stream ends.
template <typename Stream>
class LineSession : public std::enable_shared_from_this<LineSession<Stream>> {
public:
    LineSession(Stream input, Stream* output, CommandHandler handler, std::function<void()> on_end)
        : input_(std::move(input)),
          output_(output),
          handler_(std::move(handler)),
          on_end_(std::move(on_end)),
          buffer_(k_max_line) {}

    void start() { read(); }

private:
    void read() {
        // The pending operation's shared_ptr keeps the session alive; once no further read or
        // write is begun, the session is destroyed. A line that does not fit into k_max_line bytes
        // ends it with an error.
        asio::async_read_until(
            input_, buffer_, '\n',
            [self = this->shared_from_this()](const boost::system::error_code& error, std::size_t size) {
                self->on_line(error, size);
            });
    }

    void on_line(const boost::system::error_code& error, std::size_t size) {
        if (error) {
            if (on_end_) on_end_();
            return;
        }
        std::string line(asio::buffers_begin(buffer_.data()),
                         asio::buffers_begin(buffer_.data()) + static_cast<long>(size));
        // The read may have taken in more than one line. Only the first `size` bytes, newline
        // included, are dropped; the rest serves the next read.
        buffer_.consume(size);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        // Kept in a member because async_write does not copy the bytes, which must stay valid
        // until it completes.
        reply_ = handler_(line) + "\n";
        Stream& out = output_ ? *output_ : input_;
        asio::async_write(
            out, asio::buffer(reply_),
            [self = this->shared_from_this()](const boost::system::error_code& write_error, std::size_t) {
                if (!write_error)
                    self->read();
                else if (self->on_end_)
                    self->on_end_();
            });
    }

    Stream input_;
    Stream* output_;  // null: replies go back on the input stream
    CommandHandler handler_;
    std::function<void()> on_end_;
    asio::streambuf buffer_;
    std::string reply_;
};

}  // namespace

ControlServer::ControlServer(asio::io_context& io, CommandHandler handler)
    : io_(io), handler_(std::move(handler)), acceptor_(io) {}

ControlServer::~ControlServer() { close(); }

Result<void> ControlServer::listen(const std::filesystem::path& path) {
    std::error_code ignored;
    // A socket file left by an earlier run would make bind() fail.
    std::filesystem::remove(path, ignored);
    boost::system::error_code error;
    // bind() creates the socket file under the umask, so 0077 keeps group and others out. The mask
    // belongs to the whole process and is put back on failure too.
    const mode_t old_mask = ::umask(0077);
    acceptor_.open(stream_protocol(), error);
    if (!error) acceptor_.bind(stream_protocol::endpoint(path.string()), error);
    ::umask(old_mask);
    if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
    if (error) return Error(fmt::format("cannot listen on {}: {}", path.string(), error.message()));
    path_ = path;
    accept();
    return {};
}

void ControlServer::accept() {
    acceptor_.async_accept([this](const boost::system::error_code& error, stream_protocol::socket socket) {
        // close() ends the pending accept this way. The return comes before `this` is used, as the
        // server may be gone by then.
        if (error == asio::error::operation_aborted) return;
        if (!error) {
            std::make_shared<LineSession<stream_protocol::socket>>(std::move(socket), nullptr, handler_,
                                                                   nullptr)
                ->start();
        }
        accept();
    });
}

void ControlServer::read_stdin(std::function<void()> on_end) {
    using Descriptor = asio::posix::stream_descriptor;
    // A descriptor object closes what it holds when destroyed, so both get duplicates and the
    // process's own input and output stay open. The session has only a bare pointer to `stdout_`,
    // which the server owns.
    stdout_ = std::make_unique<Descriptor>(io_, ::dup(STDOUT_FILENO));
    std::make_shared<LineSession<Descriptor>>(Descriptor(io_, ::dup(STDIN_FILENO)), stdout_.get(), handler_,
                                              std::move(on_end))
        ->start();
}

void ControlServer::close() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    if (!path_.empty()) {
        std::error_code remove_ignored;
        std::filesystem::remove(path_, remove_ignored);
        // Cleared so that a second close(), such as the destructor's, does not remove a file
        // created there since.
        path_.clear();
    }
}

}  // namespace veskaloom::edgesim
