#include "base/async/signals.hpp"

#include <boost/asio/signal_set.hpp>
#include <string>

namespace veskaloom::async {

namespace detail {

// The signal set and where its signals go. Its pending wait holds it, so a wait that completes
// after the stream went (or that its loop destroys) never reaches freed memory.
class SignalListener : public std::enable_shared_from_this<SignalListener> {
public:
    SignalListener(const Executor& executor, UnboundedSender<int> out)
        : signals_(executor), out_(std::move(out)) {}

    boost::system::error_code add(int signal) {
        boost::system::error_code error;
        signals_.add(signal, error);
        return error;
    }
    void arm() {
        signals_.async_wait([self = shared_from_this()](const boost::system::error_code& error, int signal) {
            if (error) return;  // the stream went
            (void)self->out_.send(signal);
            self->arm();
        });
    }
    void stop() {
        boost::system::error_code ignored;
        signals_.cancel(ignored);
        signals_.clear(ignored);
    }

private:
    boost::asio::signal_set signals_;
    UnboundedSender<int> out_;
};

}  // namespace detail

Result<SignalStream> SignalStream::listen(const Executor& executor, std::initializer_list<int> signals) {
    auto [sender, receiver] = make_unbounded_channel<int>();
    auto listener = std::make_shared<detail::SignalListener>(executor, std::move(sender));
    for (int signal : signals) {
        if (const boost::system::error_code error = listener->add(signal)) {
            listener->stop();
            return Error("cannot listen for signal " + std::to_string(signal) + ": " + error.message());
        }
    }
    listener->arm();
    return SignalStream(std::move(listener), std::move(receiver));
}

SignalStream::SignalStream(std::shared_ptr<detail::SignalListener> listener, Receiver<int> received)
    : listener_(std::move(listener)), received_(std::move(received)) {}

SignalStream::SignalStream(SignalStream&&) noexcept = default;

SignalStream& SignalStream::operator=(SignalStream&& other) noexcept {
    if (this != &other) {
        if (listener_) listener_->stop();
        listener_ = std::move(other.listener_);
        received_ = std::move(other.received_);
    }
    return *this;
}

SignalStream::~SignalStream() {
    if (listener_) listener_->stop();
}

Task<int> SignalStream::next() {
    // The listener holds a sender as long as the stream lives, so the channel never ends here.
    const std::optional<int> signal = co_await received_.recv();
    co_return signal.value_or(0);
}

}  // namespace veskaloom::async
