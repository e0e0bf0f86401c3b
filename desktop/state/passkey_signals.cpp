#include "desktop/state/passkey_signals.hpp"

#include <boost/asio/steady_timer.hpp>

namespace corvane::desktop::passkey {

namespace {

class SteadyTimer final : public CeremonyTimer {
public:
    SteadyTimer(const boost::asio::any_io_executor& executor, CeremonyClock::duration delay,
                std::function<void()> fire)
        : timer_(std::make_shared<boost::asio::steady_timer>(executor, delay)) {
        timer_->async_wait([timer = timer_, fire = std::move(fire)](const auto& error) {
            if (!error) fire();
        });
    }
    ~SteadyTimer() override { timer_->cancel(); }

private:
    std::shared_ptr<boost::asio::steady_timer> timer_;
};

class SteadyCeremonyClock final : public CeremonyClock {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
    std::unique_ptr<CeremonyTimer> start_timer(boost::asio::any_io_executor executor,
                                               duration delay,
                                               std::function<void()> fire) override {
        return std::make_unique<SteadyTimer>(executor, delay, std::move(fire));
    }
};

}  // namespace

std::shared_ptr<CeremonyClock> steady_ceremony_clock() {
    static const auto clock = std::make_shared<SteadyCeremonyClock>();
    return clock;
}

}  // namespace corvane::desktop::passkey
