// A software authenticator for tests: it keeps an ES256 key pair of its own for each
// credential it creates and answers ceremonies as a security key would, at once or when
// the test lets it. Never part of the program.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "desktop/os/passkey_authenticator.hpp"

namespace corvane::desktop::testing {

class SoftwareAuthenticator final : public os::PasskeyAuthenticator,
                                    public std::enable_shared_from_this<SoftwareAuthenticator> {
public:
    // How the next ceremonies are answered.
    enum class Mode {
        Answer,   // at once, from `start`
        Hold,     // when the test calls `release`; a cancelled one answers that the user
                  // declined, as a platform does, and that late answer must reach nobody
        Decline,  // the user says no, at once
    };

    SoftwareAuthenticator();
    ~SoftwareAuthenticator() override;

    bool present() override;
    std::unique_ptr<os::PasskeyFlight> start(
        os::PasskeyRequest request, std::function<void(os::PasskeyOutcome)> reply) override;

    void set_present(bool present);
    void set_mode(Mode mode);
    // Answers the oldest held ceremony as `Mode::Answer` would; false when none is held.
    bool release();

    // Every request received, in order.
    std::vector<os::PasskeyRequest> requests() const;
    std::size_t cancels() const;
    // Wait (bounded, for tests on other threads) until that many ceremonies have started or
    // been cancelled; false when the bound ran out.
    bool wait_for_starts(std::size_t count) const;
    bool wait_for_cancels(std::size_t count) const;

    // The credential's public key as an uncompressed P-256 point, or none.
    std::optional<std::vector<std::uint8_t>> public_key(
        std::span<const std::uint8_t> credential_id) const;
    // The signature check a relying party makes: ES256 over authenticator data followed by
    // the client data hash.
    bool verify(std::span<const std::uint8_t> credential_id,
                std::span<const std::uint8_t> authenticator_data,
                std::span<const std::uint8_t> client_data_hash,
                std::span<const std::uint8_t> signature) const;

private:
    struct Credential;
    struct Held {
        std::size_t flight;
        os::PasskeyRequest request;
        std::function<void(os::PasskeyOutcome)> reply;
    };
    class Flight;

    os::PasskeyOutcome answer(const os::PasskeyRequest& request);
    void cancel(std::size_t flight);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool present_ = true;
    Mode mode_ = Mode::Answer;
    std::vector<os::PasskeyRequest> requests_;
    std::deque<Held> held_;
    std::size_t cancels_ = 0;
    std::size_t flights_ = 0;
    // Compares byte by byte: GCC 12 at -O3 reports the memcmp of std::less on byte
    // vectors as an unbounded read (a false positive that fails the optimised build).
    struct IdLess {
        bool operator()(const std::vector<std::uint8_t>& a,
                        const std::vector<std::uint8_t>& b) const noexcept {
            const std::size_t n = a.size() < b.size() ? a.size() : b.size();
            for (std::size_t i = 0; i < n; ++i)
                if (a[i] != b[i]) return a[i] < b[i];
            return a.size() < b.size();
        }
    };
    std::map<std::vector<std::uint8_t>, std::unique_ptr<Credential>, IdLess> credentials_;
};

}  // namespace corvane::desktop::testing
