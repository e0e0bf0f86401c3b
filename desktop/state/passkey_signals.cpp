/*
 * Supplies ceremony timers built on Asio steady timers: each handle arms a single wait when
 * constructed and cancels it when destroyed, and one factory object is shared by every caller.
 */
#include "desktop/state/passkey_signals.hpp"

#include <boost/asio/steady_timer.hpp>

namespace corvane::desktop::passkey {

namespace {

class SteadyTimer final : public CeremonyTimer {
public:
    SteadyTimer(const boost::asio::any_io_executor& executor, CeremonyTimers::duration delay,
                std::function<void()> fire)
        : timer_(std::make_shared<boost::asio::steady_timer>(executor, delay)) {
        // The handler owns the timer too, so it stays valid if the handle goes first. A cancelled
        // wait completes with an error, which is why `fire` runs only without one.
        timer_->async_wait([timer = timer_, fire = std::move(fire)](const auto& error) {
            if (!error) fire();
        });
    }
    ~SteadyTimer() override { timer_->cancel(); }

private:
    std::shared_ptr<boost::asio::steady_timer> timer_;
};

class SteadyCeremonyTimers final : public CeremonyTimers {
public:
    std::unique_ptr<CeremonyTimer> start_timer(boost::asio::any_io_executor executor,
                                               duration delay,
                                               std::function<void()> fire) override {
        return std::make_unique<SteadyTimer>(executor, delay, std::move(fire));
    }
};

}  // namespace

std::shared_ptr<CeremonyTimers> steady_ceremony_timers() {
    static const auto timers = std::make_shared<SteadyCeremonyTimers>();
    return timers;
}

}  // namespace corvane::desktop::passkey
