#include "base/async/detail/wait.hpp"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/system_error.hpp>
#include <cassert>

namespace veskaloom::async::detail {

namespace {

thread_local int loops_on_this_thread = 0;

// Holds the gate of one loop; Asio shuts services down in the reverse order of their making,
// and this one is made after the timers' own, so it closes the gate before any handler goes.
class GateService final : public boost::asio::execution_context::service {
public:
    static inline boost::asio::execution_context::id id;

    explicit GateService(boost::asio::execution_context& owner)
        : service(owner), gate_(std::make_shared<LoopGate>()) {}
    const std::shared_ptr<LoopGate>& gate() const { return gate_; }

private:
    void shutdown() override {
        std::lock_guard lock(gate_->mutex);
        gate_->open = false;
    }

    std::shared_ptr<LoopGate> gate_;
};

std::shared_ptr<LoopGate> gate_of(const Executor& executor) {
    boost::asio::execution_context& context = boost::asio::query(executor, boost::asio::execution::context);
    return boost::asio::use_service<GateService>(context).gate();
}

}  // namespace

std::uint64_t ParkingLot::park_task(const Executor& executor, boost::asio::steady_timer& timer) {
    Parked& entry = entries_.emplace_back();
    entry.id = next_id_++;
    entry.executor = executor;
    entry.gate = gate_of(executor);
    entry.timer = &timer;
    return entry.id;
}

std::uint64_t ParkingLot::park_thread(std::condition_variable& thread) {
    Parked& entry = entries_.emplace_back();
    entry.id = next_id_++;
    entry.thread = &thread;
    return entry.id;
}

Parked* ParkingLot::find(std::uint64_t id) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [id](const Parked& p) { return p.id == id; });
    return it == entries_.end() ? nullptr : &*it;
}

Parked ParkingLot::take(std::uint64_t id) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [id](const Parked& p) { return p.id == id; });
    assert(it != entries_.end());
    Parked entry = std::move(*it);
    entries_.erase(it);
    return entry;
}

Parked* ParkingLot::first_unwoken() {
    auto it = std::find_if(entries_.begin(), entries_.end(), [](const Parked& p) { return !p.woken; });
    return it == entries_.end() ? nullptr : &*it;
}

void ParkingLot::wake(WaitState& owner, Parked& entry) {
    if (entry.woken) return;
    entry.woken = true;
    if (entry.thread != nullptr) {
        entry.thread->notify_one();
    } else if (on_loop_thread(entry.executor)) {
        entry.timer->cancel();
    } else {
        // A closed gate: the loop is going, and the task with it.
        std::lock_guard gate_lock(entry.gate->mutex);
        if (!entry.gate->open) return;
        // The entry, and with it the timer, stays until its task has resumed on its own loop,
        // which is also where this runs; an entry that is gone was woken some other way.
        boost::asio::post(entry.executor, [state = owner.shared_from_this(), lot = this, id = entry.id] {
            std::lock_guard lock(state->mutex);
            if (Parked* parked = lot->find(id)) parked->timer->cancel();
        });
    }
}

void ParkingLot::wake_all(WaitState& owner) {
    for (Parked& entry : entries_) wake(owner, entry);
}

void WaitState::return_grant(ParkingLot&) {}

ParkedTask::~ParkedTask() {
    if (id == 0) return;
    std::lock_guard lock(state_.mutex);
    leave();
}

void ParkedTask::leave() {
    const Parked entry = lot_.take(id);
    id = 0;
    if (entry.granted) state_.return_grant(lot_);
}

void throw_aborted() { throw boost::system::system_error(boost::asio::error::operation_aborted); }

LoopThreadMark::LoopThreadMark() { ++loops_on_this_thread; }
LoopThreadMark::~LoopThreadMark() { --loops_on_this_thread; }

void expect_no_loop_on_this_thread() {
    assert(loops_on_this_thread == 0 && "a thread that runs a loop must not block");
}

}  // namespace veskaloom::async::detail
